/*
 * Plays the server's side of one connection: it takes received bytes and builds the output as a
 * list of chunks, each with a delay. A connection begins in text mode, where a switch line with
 * the right password leads to binary mode. There each packet is a two-byte length and a payload,
 * which is decoded and handed to the modules it addresses. Answers, replies and injected bytes go
 * into the same list, so the order of the calls is the order of the output. Once a close is
 * queued, further input is ignored.
 */
#include "exchange.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "base/descriptor.h"
#include "base/file_io.h"
#include "base/text.h"

namespace {

const char sSwitchPrefix[] = "BINARYMODE-";
// Without the terminating zero this is 11, so a switch line has exactly 17 characters.
const size_t nSwitchPrefix = sizeof sSwitchPrefix - 1;
const size_t nPasswordLength = 6;
// Pause between the CR and the LF of the answer with "--split-lf".
const unsigned nSplitLfMs = 50;

TBytes bytes_of(const std::string& text) { return TBytes(text.begin(), text.end()); }

} // namespace

std::string hex_of(const TBytes& bytes)
{
    static const char sDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (BYTE b : bytes) {
        out += sDigits[b >> 4];
        out += sDigits[b & 15];
    }
    return out;
}

bool bytes_of_hex(const std::string& text, TBytes& bytes)
{
    if (text.size() % 2 != 0)
        return false;
    // Built aside, so that `bytes` keeps its old content when a later digit is bad. Empty text
    // succeeds with no bytes.
    TBytes out;
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_digit(text[i]);
        int lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<BYTE>(hi * 16 + lo));
    }
    bytes = std::move(out);
    return true;
}

std::string escape_line(const std::string& line)
{
    std::string out;
    for (char c : line) {
        unsigned char b = static_cast<unsigned char>(c);
        // The backslash is escaped too, so \x0d in the log can only stand for a carriage return
        // and not for those four characters in the line.
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += c;
        } else {
            char sCode[5];
            std::snprintf(sCode, sizeof sCode, "\\x%02x", b);
            out += sCode;
        }
    }
    return out;
}

CSimLog::~CSimLog()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool CSimLog::open(const std::string& path)
{
    // The leading :: is needed, since the member of the same name would be found first.
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return m_fd >= 0;
}

void CSimLog::line(const std::string& sConn, const std::string& text)
{
    if (m_fd < 0)
        return;
    std::string out = sConn + " " + text + "\n";
    write_all(m_fd, reinterpret_cast<const BYTE*>(out.data()), out.size());
}

CExchange::CExchange(std::string sConn, const TServerSettings& settings, const TConnFaults& faults,
                     std::vector<CSimModule>& modules, CSimLog& log)
    : m_sConn(std::move(sConn)), m_settings(settings), m_faults(faults), m_modules(modules),
      m_log(log)
{
}

void CExchange::OnOpen()
{
    m_log.line(m_sConn, "open");
    for (CSimModule& module : m_modules)
        module.reset_transfers();
}

void CExchange::OnClose()
{
    if (m_fClosed)
        return;
    m_fClosed = true;
    m_log.line(m_sConn, "close");
}

void CExchange::OnReceive(const BYTE* data, size_t len)
{
    if (m_fClosing || m_fClosed)
        return;
    size_t nUsed = 0;
    // One read may hold the switch line and the first packets together. scan_text stops right
    // after that line, and nUsed tells where the binary bytes start.
    if (!m_fBinary)
        scan_text(data, len, nUsed);
    if (!m_fBinary || nUsed == len)
        return;
    // The LF of a CR LF switch line may come after the switch.
    if (m_fSkipLf && data[nUsed] == '\n')
        ++nUsed;
    m_fSkipLf = false;
    m_in.insert(m_in.end(), data + nUsed, data + len);
    scan_binary();
}

// CR, LF and CR LF each end one line. m_fSkipLf and m_line live across calls, so a line, or the CR
// and LF of one ending, may be split between two reads.
void CExchange::scan_text(const BYTE* data, size_t len, size_t& nUsed)
{
    for (size_t i = 0; i < len; ++i) {
        char c = static_cast<char>(data[i]);
        if (m_fSkipLf) {
            m_fSkipLf = false;
            if (c == '\n')
                continue;
        }
        if (c == '\r' || c == '\n') {
            m_fSkipLf = c == '\r';
            std::string line;
            line.swap(m_line);
            // The tail of an over-long line may have collected in m_line again after the clear; it
            // is thrown away here and the next line starts fresh.
            if (m_fLineTooLong) {
                m_fLineTooLong = false;
                continue;
            }
            on_line(line);
            if (m_fBinary || m_fClosing) {
                nUsed = i + 1;
                return;
            }
        } else if (m_line.size() < Sim_MaxTextLine) {
            m_line += c;
        } else if (!m_fLineTooLong) {
            m_fLineTooLong = true;
            m_line.clear();
            error("text line longer than " + std::to_string(Sim_MaxTextLine) + " bytes");
        }
    }
    nUsed = len;
}

void CExchange::on_line(const std::string& line)
{
    m_log.line(m_sConn, "text " + escape_line(line));
    // A silent connection logs the line but stays in text mode, since the switch lies below.
    if (m_faults.fSilent || line.size() != nSwitchPrefix + nPasswordLength ||
        line.compare(0, nSwitchPrefix, sSwitchPrefix) != 0)
        return;
    // Equal only when the password in the settings is itself six characters long, as compare()
    // also weighs the lengths.
    bool fAccepted = line.compare(nSwitchPrefix, nPasswordLength, m_settings.sPassword) == 0;
    for (unsigned k = 1; k <= m_faults.nNoise; ++k)
        queue(bytes_of("kelmo: noise " + std::to_string(k) + "\r\n"), 0);
    std::string sAnswer = fAccepted ? "BINARYMODE-OK" : "BINARYMODE-ER";
    if (m_faults.fSplitLf) {
        queue(bytes_of(sAnswer + "\r"), m_faults.nDelayMs);
        queue(bytes_of("\n"), nSplitLfMs);
    } else {
        // A client takes the LF as part of the line only when it comes in
        // the same read as the CR: byte-by-byte writes keep the two together,
        // so that whether the LF is split off is "--split-lf"'s choice alone.
        queue(bytes_of(sAnswer), m_faults.nDelayMs);
        queue(bytes_of("\r\n"), 0, true);
    }
    // After a refusal the connection stays in text mode and another line can be tried. Injections
    // with number 0 follow the accepting answer, before any packet is counted.
    if (fAccepted) {
        m_fBinary = true;
        inject(0);
    }
}

void CExchange::scan_binary()
{
    size_t nStart = 0;
    while (m_in.size() - nStart >= 2 && !m_fClosing) {
        // Low byte first: 2C 01 is 300. The count covers the payload alone, not these two bytes.
        size_t nLength = m_in[nStart] | (m_in[nStart + 1] << 8);
        if (nLength == 0 || nLength > Sim_MaxPacket) {
            error("bad packet length " + std::to_string(nLength));
            queue_close();
            break;
        }
        if (m_in.size() - nStart < nLength + 2)
            break;
        TBytes payload(m_in.begin() + static_cast<long>(nStart) + 2,
                       m_in.begin() + static_cast<long>(nStart + 2 + nLength));
        nStart += nLength + 2;
        on_packet(payload);
    }
    if (m_fClosing)
        m_in.clear();
    else
        m_in.erase(m_in.begin(), m_in.begin() + static_cast<long>(nStart));
}

void CExchange::on_packet(const TBytes& payload)
{
    // Counting comes first, so numbers start at 1: with nDropAfter at 3 the third packet is logged
    // but not handled, and nothing is injected after it.
    ++m_nPackets;
    if (m_log.enabled())
        m_log.line(m_sConn, "pkt " + hex_of(payload));
    if (m_faults.nDropAfter >= 0 && m_nPackets == static_cast<unsigned long>(m_faults.nDropAfter)) {
        queue_close();
        return;
    }
    CNetMessage mes;
    // decode lowers nBody from the payload length to the body length: 20 bytes to one module leave
    // 13.
    int nBody = static_cast<int>(payload.size());
    const BYTE* body = mes.decode(payload.data(), nBody);
    if (body == nullptr) {
        // payload[0] exists, because scan_binary refuses a length of 0.
        int nHead = payload[0] == NetPoint_Many ? NetHead_Multi : NetHead_Single;
        error("packet of " + std::to_string(payload.size()) +
              " bytes is shorter than its header of " + std::to_string(nHead));
    } else {
        switch (mes.nMessage) {
        case Msg_List:
        case Msg_WriteStart:
        case Msg_WriteBlock:
        case Msg_WriteEnd:
        case Msg_ReadRequest:
            route(mes, body, nBody);
            break;
        default:
            error("unexpected message " + std::to_string(mes.nMessage));
            break;
        }
    }
    // Reached after errors too, so a refused packet still sets off its injections, behind any
    // replies to it.
    inject(m_nPackets);
}

// With a set, each module in it handles the message, in list order. A set that matches no module
// passes silently, while an unknown single destination is reported.
void CExchange::route(const CNetMessage& mes, const BYTE* body, int bodyLen)
{
    bool fMany = mes.dst.nMod == NetPoint_Many;
    bool fFound = false;
    for (CSimModule& module : m_modules) {
        if (fMany ? !module.in_set(mes.un.multi.set) : module.num() != mes.dst.nMod)
            continue;
        fFound = true;
        TModuleAnswer answer = module.OnMessage(mes, body, bodyLen);
        for (const std::string& text : answer.errors)
            error(text);
        for (const TBytes& reply : answer.replies)
            queue_packet(reply, m_faults.nDelayMs);
        if (answer.fImageWritten) {
            // Stamped before saving, so that the file holds the image as it is after the stamp.
            module.stamp_write(m_settings.fWriteTime ? m_settings.writeTime
                                                     : clock_of_time(std::time(nullptr)));
            save_image(module);
        }
    }
    if (!fMany && !fFound)
        error("no module " + std::to_string(mes.dst.nMod));
}

void CExchange::save_image(const CSimModule& module)
{
    if (m_settings.sSaveDir.empty())
        return;
    std::string path = m_settings.sSaveDir + "/module" + std::to_string(module.num()) + ".bin";
    TBytes image = module.image();
    std::string sError;
    if (!replace_file(path, std::string(image.begin(), image.end()), 0666, sError))
        error("cannot save " + path + ": " + sError);
}

void CExchange::queue(TBytes bytes, unsigned nDelayMs, bool fWhole)
{
    TOutChunk chunk;
    chunk.bytes = std::move(bytes);
    chunk.nDelayMs = nDelayMs;
    chunk.fWhole = fWhole;
    m_output.push_back(std::move(chunk));
}

void CExchange::queue_packet(const TBytes& payload, unsigned nDelayMs)
{
    TBytes framed;
    framed.reserve(payload.size() + 2);
    framed.push_back(static_cast<BYTE>(payload.size()));
    framed.push_back(static_cast<BYTE>(payload.size() >> 8));
    framed.insert(framed.end(), payload.begin(), payload.end());
    queue(std::move(framed), nDelayMs);
}

// The close is a chunk in the output, so what was queued earlier stands before it, while
// m_fClosing stops further input at once.
void CExchange::queue_close()
{
    m_fClosing = true;
    TOutChunk chunk;
    chunk.fClose = true;
    m_output.push_back(std::move(chunk));
}

void CExchange::inject(unsigned long nAfter)
{
    for (const TInjection& injection : m_faults.injections) {
        if (injection.nAfter != nAfter)
            continue;
        // Raw bytes go out without a length prefix, so they need not form a packet.
        if (injection.fRaw)
            queue(injection.bytes, 0);
        else
            queue_packet(injection.bytes, 0);
    }
}
