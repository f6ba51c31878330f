#include "client.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "output.h"

#include "base/monotonic_clock.h"

namespace {

const char sAccepted[] = "BINARYMODE-OK";
const char sRefused[] = "BINARYMODE-ER";
const int nAnswerLen = 13;
// A send that makes no progress for this long gives the connection up.
const int nSendStallSeconds = 10;

// Writes to the server socket. A peer that has gone must show as an error
// of the send, not as SIGPIPE.
ssize_t send_to_socket(const BYTE* data, int len)
{
    return send(Kelmo_fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
}

// The record of a received packet is made once: a transfer receives a
// packet per block, and the handler has released each before the next.
alignas(CVKDMessage) BYTE packetRecord[offsetof(CVKDMessage, data) + VKD_MaxRecvPacket];
bool fPacketRecordTaken = false;

// A record for a packet of `nData` bytes: the one kept for packets when it
// is free, else one from the heap (null when none can be had).
CVKDMessage* packet_record(int nData)
{
    if (fPacketRecordTaken || nData > VKD_MaxRecvPacket)
        return CVKDMessage::Create(Event_Packet, nData);
    fPacketRecordTaken = true;
    CVKDMessage* mes = new (packetRecord) CVKDMessage(Event_Packet);
    mes->len = nData;
    return mes;
}

} // namespace

int Kelmo_fd = -1;
ssize_t (*pfnSendToServer)(const BYTE* data, int len) = send_to_socket;

CVKDMessage* CVKDMessage::Create(int code, int nData)
{
    size_t nBytes = offsetof(CVKDMessage, data) + static_cast<size_t>(nData > 0 ? nData : 1);
    void* block = std::malloc(nBytes);
    if (block == nullptr)
        return nullptr;
    CVKDMessage* mes = new (block) CVKDMessage(code);
    mes->len = nData;
    return mes;
}

void CVKDMessage::Release(CVKDMessage* mes)
{
    if (mes == reinterpret_cast<CVKDMessage*>(packetRecord))
        fPacketRecordTaken = false;
    else
        std::free(mes);
}

CVKDClient::CVKDClient(DWORD idc_back)
    : fOpenConnection(false), fBinaryRead(false), fBinaryWrite(false), recvBuf{}, recvLen(0),
      recvScanned(0), idc_back(idc_back), sFallbackPassword("537264"), fLineOverflow(false)
{
}

void CVKDClient::Deliver(CVKDMessage* mes)
{
    if (mes == nullptr) {
        print_line("Warning: Out of memory!");
        return;
    }
    OnMessage(mes);
}

void CVKDClient::OnConnect()
{
    fBinaryRead = false;
    fBinaryWrite = false;
    recvLen = 0;
    recvScanned = 0;
    fLineOverflow = false;
    fOpenConnection = true;
    Deliver(CVKDMessage::Create(Event_Connected, 0));
}

void CVKDClient::OnClose()
{
    if (!fOpenConnection)
        return;
    fOpenConnection = false;
    Deliver(CVKDMessage::Create(Event_Closed, 0));
}

void CVKDClient::OnReceive(char* buffer, int len)
{
    const BYTE* in = reinterpret_cast<const BYTE*>(buffer);
    if (fBinaryRead && recvLen == 0) {
        // Nothing pending: whole packets are taken where they lie, and
        // only a packet that the read cut goes to recvBuf.
        int nTaken = TakePackets(in, len);
        if (nTaken == len)
            return;
        if (nTaken < 0) {
            FramingError();
            return;
        }
        in += nTaken;
        len -= nTaken;
    }
    ReceiveBuffered(in, len);
}

void CVKDClient::ReceiveBuffered(const BYTE* in, int len)
{
    while (len > 0) {
        if (fBinaryRead && recvLen == 0) {
            // As in OnReceive, once nothing is pending.
            int nTaken = TakePackets(in, len);
            if (nTaken < 0) {
                FramingError();
                return;
            }
            in += nTaken;
            len -= nTaken;
            if (len == 0)
                return;
        }
        if (fLineOverflow) {
            const void* cr = std::memchr(in, '\r', static_cast<size_t>(len));
            if (cr == nullptr)
                return;
            int nSkip = static_cast<int>(static_cast<const BYTE*>(cr) - in);
            in += nSkip + 1;
            len -= nSkip + 1;
            // The CR takes the place kept for it; an LF behind it is
            // handled below as for any line.
            recvBuf[recvLen++] = '\r';
            fLineOverflow = false;
        } else {
            // In text mode the last place of recvBuf is kept for the CR that
            // ends a line longer than the buffer.
            int nCapacity = fBinaryRead ? VKD_RecvBufSize : VKD_RecvBufSize - 1;
            int n = len < nCapacity - recvLen ? len : nCapacity - recvLen;
            std::memcpy(recvBuf + recvLen, in, static_cast<size_t>(n));
            recvLen += n;
            in += n;
            len -= n;
        }
        // A read can be taken in pieces (behind a long pending line, or
        // when a line outgrows the buffer); the piece boundary must not
        // change what the read means.
        bool fAnswerEnded = !fBinaryRead && ScanText();
        if (fAnswerEnded && len > 0 && *in == '\n') {
            ++in; // the LF of the answer line, in the same read
            --len;
        }
        if (fBinaryRead) {
            if (!ParseBinary())
                return;
        } else if (recvLen >= VKD_RecvBufSize - 1) {
            fLineOverflow = true;
        }
    }
}

bool CVKDClient::ScanText()
{
    int done = 0;
    // The pending line's first recvScanned bytes hold no CR or LF.
    int p = recvScanned;
    bool fAnswerEnded = false;
    while (p < recvLen && !fBinaryRead) {
        if (recvBuf[p] == '\n') {
            // LF never reaches a line, wherever it stands.
            std::memmove(recvBuf + p, recvBuf + p + 1, static_cast<size_t>(recvLen - p - 1));
            --recvLen;
            continue;
        }
        if (recvBuf[p] != '\r') {
            ++p;
            continue;
        }
        int nLine = p - done;
        const BYTE* line = recvBuf + done;
        if (nLine >= nAnswerLen && std::memcmp(line, sAccepted, nAnswerLen) == 0) {
            fBinaryRead = true;
            Deliver(CVKDMessage::Create(Event_BinaryAccepted, 0));
        } else if (nLine >= nAnswerLen && std::memcmp(line, sRefused, nAnswerLen) == 0) {
            fBinaryRead = true;
            Deliver(CVKDMessage::Create(Event_BinaryRefused, 0));
        } else {
            ReceivePacket(recvBuf + done, static_cast<short>(nLine));
        }
        ++p;
        // An LF that came in the same read as its line belongs to the line,
        // even when binary mode begins after it.
        if (p < recvLen && recvBuf[p] == '\n')
            ++p;
        else
            fAnswerEnded = fBinaryRead && p == recvLen;
        done = p;
    }
    std::memmove(recvBuf, recvBuf + done, static_cast<size_t>(recvLen - done));
    recvLen -= done;
    recvScanned = fBinaryRead ? 0 : recvLen;
    return fAnswerEnded;
}

void CVKDClient::FramingError()
{
    recvLen = 0;
    recvScanned = 0;
    Deliver(CVKDMessage::Create(Event_FramingError, 0));
}

void CVKDClient::DeliverPacket(const BYTE* data, int len)
{
    if (len <= 0)
        return;
    CVKDMessage* mes = packet_record(len);
    if (mes != nullptr)
        std::memcpy(mes->data, data, static_cast<size_t>(len));
    Deliver(mes);
}

int CVKDClient::TakePackets(const BYTE* data, int len)
{
    int pos = 0;
    while (len - pos >= 2) {
        WORD size = get_word_le(data + pos);
        // 200 is accepted on receipt although no more than 199 is sent.
        if (size > VKD_MaxRecvPacket)
            return -1;
        if (len - pos < size + 2)
            break;
        // Only ever called in binary mode: ReceivePacket's binary half.
        DeliverPacket(data + pos + VKD_PacketHead, size);
        pos += size + VKD_PacketHead;
    }
    return pos;
}

bool CVKDClient::ParseBinary()
{
    int pos = TakePackets(recvBuf, recvLen);
    if (pos < 0) {
        FramingError();
        return false;
    }
    std::memmove(recvBuf, recvBuf + pos, static_cast<size_t>(recvLen - pos));
    recvLen -= pos;
    return true;
}

void CVKDClient::ReceivePacket(BYTE* data, short len)
{
    if (fBinaryRead) {
        DeliverPacket(data, len);
        return;
    }
    if (len < 0)
        return;
    CVKDMessage* mes = CVKDMessage::Create(Event_TextLine, len + 1);
    if (mes != nullptr) {
        std::memcpy(mes->data, data, static_cast<size_t>(len));
        mes->data[len] = 0;
    }
    Deliver(mes);
}

bool CVKDClient::SendAll(const BYTE* data, int len)
{
    // The socket nearly always takes a whole packet at once: write first and
    // wait for room only when it did not, which saves a wait and an error
    // query on every packet of a transfer.
    if (len <= 0)
        return true;
    ssize_t nWritten = pfnSendToServer(data, len);
    return nWritten == len || SendRest(data, len, nWritten);
}

bool CVKDClient::SendRest(const BYTE* data, int len, ssize_t nWritten)
{
    // A write to a socket with an error pending fails with that error (or
    // with EPIPE once the error has been taken), so it is reported as the
    // error query would report it.
    if (nWritten < 0 && errno != EINTR && errno != EAGAIN) {
        print_line("Kelmo socket error!");
        OnClose();
        return false;
    }
    if (nWritten > 0) {
        data += nWritten;
        len -= static_cast<int>(nWritten);
    }
    double stallLimit = monotonic_seconds() + nSendStallSeconds;
    while (len > 0) {
        // Without a socket there is nothing to wait for: the error query
        // below reports it.
        if (Kelmo_fd >= 0) {
            pollfd pfd = {Kelmo_fd, POLLOUT, 0};
            int n = poll(&pfd, 1, 1000);
            if (n < 0 && errno != EINTR) {
                print_line("Kelmo socket internal error!");
                OnClose();
                return false;
            }
            if (n <= 0) {
                // A timeout or a tick: wait again, but not for ever.
                if (monotonic_seconds() > stallLimit) {
                    print_line("Kelmo socket write timeout!");
                    OnClose();
                    return false;
                }
                continue;
            }
        }
        int err = -1;
        socklen_t errLen = sizeof err;
        if (getsockopt(Kelmo_fd, SOL_SOCKET, SO_ERROR, &err, &errLen) < 0 || err != 0) {
            print_line("Kelmo socket error!");
            OnClose();
            return false;
        }
        ssize_t nWritten = pfnSendToServer(data, len);
        if (nWritten < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            print_line("Kelmo socket error!");
            OnClose();
            return false;
        }
        data += nWritten;
        len -= static_cast<int>(nWritten);
        stallLimit = monotonic_seconds() + nSendStallSeconds;
    }
    return true;
}

void CVKDClient::SendString(char* str)
{
    if (fBinaryWrite || !fOpenConnection || str == nullptr)
        return;
    size_t len = strnlen(str, VKD_MaxSendString + 1);
    if (len > static_cast<size_t>(VKD_MaxSendString))
        return;
    SendAll(reinterpret_cast<const BYTE*>(str), static_cast<int>(len));
}

void CVKDClient::SwitchBinary(const char* password)
{
    const char* sChosen =
        password != nullptr && std::strlen(password) == 6 ? password : sFallbackPassword;
    char line[32];
    std::snprintf(line, sizeof line, "BINARYMODE-%s\r\n", sChosen);
    if (fBinaryWrite)
        return;
    SendString(line);
    fBinaryWrite = true;
    // The line holds the password: do not leave it on the stack.
    explicit_bzero(line, sizeof line);
}

bool CVKDClient::PacketRefused(short len) const
{
    return len <= 0 || len > VKD_MaxSendPacket || !fBinaryWrite || !fOpenConnection;
}

void CVKDClient::SendPacket(BYTE* data, short len)
{
    if (PacketRefused(len))
        return;
    BYTE packet[VKD_PacketHead + VKD_MaxSendPacket];
    std::memcpy(packet + VKD_PacketHead, data, static_cast<size_t>(len));
    SendFramedPacket(packet, len);
}

void CVKDClient::SendFramedPacket(BYTE* packet, short len)
{
    if (PacketRefused(len))
        return;
    // Length and payload leave in one write, so the peer never waits
    // between the two halves of a packet.
    put_word_le(packet, static_cast<WORD>(len));
    SendAll(packet, VKD_PacketHead + len);
}
