// limit_client: the least a client can do to read or write a module's
// configuration through the communication server, for comparison with
// tarvex. One blocking socket with TCP_NODELAY, no timers, no signals, no
// event records: the switch line, then the same request packets as tarvex
// sends, byte for byte, one write per packet, each after the answer to the
// last. Its run time is the round-trip limit of the server it talks to.
//
//   limit_client ADDRESS PORT MODULE read [FILE]   gather the image (and store it in FILE)
//   limit_client ADDRESS PORT MODULE write FILE    send FILE to the module
//
// Exits 0 when the transfer completed, 1 on a bad command line, 2 on a
// failure of the connection or of the exchange.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "cfg.h"
#include "netmes.h"

#include "base/descriptor.h"

namespace {

const char sSwitchLine[] = "BINARYMODE-537264\r\n";
const char sAccepted[] = "BINARYMODE-OK";
const BYTE nVirWrite = 85;
const int nWriteBlock = 150;
const int nMaxImage = 381920;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "limit_client: %s\n", what);
    std::exit(2);
}

// For a failed system call: the reason is in errno.
[[noreturn]] void fail_sys(const char* what)
{
    std::fprintf(stderr, "limit_client: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

// The received stream, cut into packets.
class CStream
{
  public:
    explicit CStream(int fd) : m_fd(fd) {}

    // Reads until one CR-ended line is complete; false at the end of the
    // stream. The LF after it, when it came in the same read, is dropped.
    bool line(std::string& text)
    {
        for (;;) {
            for (size_t i = m_nStart; i < m_nEnd; ++i) {
                if (m_buf[i] != '\r')
                    continue;
                text.assign(reinterpret_cast<char*>(m_buf + m_nStart), i - m_nStart);
                m_nStart = i + 1;
                if (m_nStart < m_nEnd && m_buf[m_nStart] == '\n')
                    ++m_nStart;
                return true;
            }
            if (!fill())
                return false;
        }
    }

    // Reads until one packet is complete; `payload` points into the buffer
    // until the next call. False at the end of the stream.
    bool packet(const BYTE*& payload, int& len)
    {
        for (;;) {
            if (m_nEnd - m_nStart >= 2) {
                size_t nLen = get_word_le(m_buf + m_nStart);
                if (m_nEnd - m_nStart >= nLen + 2) {
                    payload = m_buf + m_nStart + 2;
                    len = static_cast<int>(nLen);
                    m_nStart += nLen + 2;
                    return true;
                }
            }
            if (!fill())
                return false;
        }
    }

  private:
    bool fill()
    {
        if (m_nStart > 0) {
            std::memmove(m_buf, m_buf + m_nStart, m_nEnd - m_nStart);
            m_nEnd -= m_nStart;
            m_nStart = 0;
        }
        for (;;) {
            ssize_t n = read(m_fd, m_buf + m_nEnd, sizeof m_buf - m_nEnd);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            m_nEnd += static_cast<size_t>(n);
            return true;
        }
    }

    int m_fd;
    BYTE m_buf[4096];
    size_t m_nStart = 0;
    size_t m_nEnd = 0;
};

int connect_to(const char* sAddress, int nPort)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        fail_sys("socket");
    int nOn = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    if (inet_pton(AF_INET, sAddress, &addr.sin_addr) != 1)
        fail("the address must be a dotted IPv4 address");
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        fail_sys("connect");
    return fd;
}

// Sends one packet: the two length bytes and the payload in one write, as
// tarvex does.
void send_packet(int fd, const BYTE* payload, int len)
{
    BYTE packet[2 + 200];
    put_word_le(packet, static_cast<WORD>(len));
    std::memcpy(packet + 2, payload, static_cast<size_t>(len));
    if (!write_all(fd, packet, static_cast<size_t>(len) + 2))
        fail_sys("write");
}

// The header of a message to one module: 7 bytes.
void put_head(BYTE* out, BYTE nMod, BYTE nVir, WORD nMessage)
{
    out[0] = nMod;
    out[1] = nVir;
    out[2] = 0;
    out[3] = 0;
    put_word_le(out + 4, nMessage);
    out[6] = 0;
}

// Waits for the next packet and returns its message number; a message 10
// or the end of the stream ends the run.
int next_message(CStream& in, const BYTE*& payload, int& len)
{
    if (!in.packet(payload, len))
        fail("connection closed");
    if (len < 7 || payload[0] == 255)
        fail("unexpected packet");
    int nMessage = get_word_le(payload + 4);
    if (nMessage == Msg_Abort)
        fail("the module aborted");
    return nMessage;
}

int run_read(int fd, CStream& in, BYTE nMod, const char* sFile)
{
    std::vector<BYTE> image(nMaxImage);
    DWORD nOffset = 0;
    BYTE request[11];
    put_head(request, nMod, 0, Msg_ReadRequest);
    for (;;) {
        put_dword_le(request + 7, nOffset);
        send_packet(fd, request, sizeof request);
        const BYTE* payload;
        int len;
        while (next_message(in, payload, len) != Msg_ReadBlock) {
        }
        if (len < 15)
            fail("short read reply");
        DWORD nDataSize = get_dword_le(payload + 11);
        if (nDataSize == 0)
            break;
        if (get_dword_le(payload + 7) != nOffset || nDataSize > static_cast<DWORD>(len - 15) ||
            nDataSize > nMaxImage - nOffset)
            fail("bad read reply");
        std::memcpy(image.data() + nOffset, payload + 15, nDataSize);
        nOffset += nDataSize;
    }
    DWORD nSize = nOffset >= Cfg_HeaderSize ? get_dword_le(image.data()) : 0;
    if (nSize == 0 || nSize > nOffset ||
        !reinterpret_cast<const CAll*>(image.data())->checkControlSum())
        fail("the image gathered is not valid");
    if (sFile != nullptr) {
        int out = open(sFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out < 0 || !write_all(out, image.data(), nSize) || close(out) != 0)
            fail("cannot store the image");
    }
    return 0;
}

int run_write(int fd, CStream& in, BYTE nMod, const char* sFile)
{
    int file = open(sFile, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        fail("cannot open the file to write");
    std::vector<BYTE> image;
    BYTE chunk[65536];
    for (ssize_t n; (n = read(file, chunk, sizeof chunk)) != 0;) {
        if (n < 0)
            fail("cannot read the file to write");
        image.insert(image.end(), chunk, chunk + n);
    }
    close(file);
    // Only as many bytes as the image's size field names go out.
    DWORD nSize = image.size() >= 4 ? get_dword_le(image.data()) : 0;
    if (nSize > image.size())
        nSize = static_cast<DWORD>(image.size());

    BYTE packet[15 + nWriteBlock];
    put_head(packet, nMod, 0, Msg_WriteStart);
    send_packet(fd, packet, 7);
    DWORD nOffset = 0;
    bool fEndSent = false;
    for (;;) {
        const BYTE* payload;
        int len;
        while (next_message(in, payload, len) != Msg_WriteReady) {
        }
        if (fEndSent)
            return 0;
        DWORD nBlock = nSize - nOffset < nWriteBlock ? nSize - nOffset : nWriteBlock;
        put_dword_le(packet + 7, nOffset);
        if (nBlock == 0) {
            put_head(packet, nMod, nVirWrite, Msg_WriteEnd);
            put_dword_le(packet + 11, 0);
            packet[15] = 0;
            send_packet(fd, packet, 16);
            fEndSent = true;
            continue;
        }
        put_head(packet, nMod, nVirWrite, Msg_WriteBlock);
        put_dword_le(packet + 11, nBlock);
        std::memcpy(packet + 15, image.data() + nOffset, nBlock);
        send_packet(fd, packet, static_cast<int>(15 + nBlock));
        nOffset += nBlock;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5 || (std::strcmp(argv[4], "read") != 0 && std::strcmp(argv[4], "write") != 0) ||
        (std::strcmp(argv[4], "write") == 0 && argc < 6)) {
        std::fprintf(stderr, "usage: limit_client ADDRESS PORT MODULE read [FILE]\n"
                             "       limit_client ADDRESS PORT MODULE write FILE\n");
        return 1;
    }
    int nPort = std::atoi(argv[2]);
    BYTE nMod = static_cast<BYTE>(std::atoi(argv[3]));
    const char* sFile = argc >= 6 ? argv[5] : nullptr;

    int fd = connect_to(argv[1], nPort);
    if (!write_all(fd, reinterpret_cast<const BYTE*>(sSwitchLine), sizeof sSwitchLine - 1))
        fail_sys("write");
    CStream in(fd);
    std::string line;
    do {
        if (!in.line(line))
            fail("connection closed before binary mode");
    } while (line.compare(0, std::strlen(sAccepted), sAccepted) != 0);

    int nStatus = std::strcmp(argv[4], "read") == 0 ? run_read(fd, in, nMod, sFile)
                                                    : run_write(fd, in, nMod, sFile);
    close(fd);
    return nStatus;
}
