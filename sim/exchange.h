// One client connection to the simulated communication server: text mode,
// the switch to binary mode, the packet framing, routing of messages to the
// modules, and the connection-level faults. Works on plain bytes: the socket
// loop in kelmosim.cpp feeds it what it reads and sends what it queues.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "module.h"

// Longest payload a peer accepts in one packet.
const size_t Sim_MaxPacket = 200;
// Longest text line kept; longer ones are reported and dropped.
const size_t Sim_MaxTextLine = 1024;

// Something to send at a given packet count ("--send-after", "--send-raw-after").
struct TInjection {
    unsigned long nAfter = 0; // packets received first; 0: after the acceptance line
    bool fRaw = false;        // send the bytes as they are, without the length
    TBytes bytes;
};

// Faults of the connection itself.
struct TConnFaults {
    long nDropAfter = -1; // close on receiving this packet; -1: never
    std::vector<TInjection> injections;
    unsigned nNoise = 0;
    bool fSplitLf = false;
    bool fSplitWrites = false;
    unsigned nDelayMs = 0;
    bool fSilent = false; // read and log everything, answer nothing
};

// Bytes to write, after a pause of `nDelayMs` that starts when the previous
// chunk went out (or now, if later); or the order to close the connection.
struct TOutChunk {
    TBytes bytes;
    unsigned nDelayMs = 0;
    bool fClose = false;
    bool fWhole = false; // leaves in one write, even with "--split-writes"
};

// The received-items log: one line per item, written at once.
class CSimLog
{
  public:
    CSimLog() = default;
    ~CSimLog();
    CSimLog(const CSimLog&) = delete;
    CSimLog& operator=(const CSimLog&) = delete;

    // Creates (truncates) the log file; false when it cannot.
    bool open(const std::string& path);
    // Writes "<sConn> <text>\n" when a log file is open.
    void line(const std::string& sConn, const std::string& text);
    // True when a log file is open: lines that cost work to compose are
    // composed only then.
    bool enabled() const { return m_fd >= 0; }

  private:
    int m_fd = -1;
};

// The server's settings that every connection shares.
struct TServerSettings {
    std::string sPassword = "537264";
    std::string sSaveDir; // empty: written images are not saved
    // The time a write stamps on its module; when not fixed, the time of
    // day (UTC).
    bool fWriteTime = false;
    TClock writeTime = {};
};

// Lower-case hex of `bytes`, no separators.
std::string hex_of(const TBytes& bytes);
// Bytes of a hex string (even length, digits of either case); false on
// anything else.
bool bytes_of_hex(const std::string& text, TBytes& bytes);
// A text line as logged: printable ASCII as it is, every other byte and the
// backslash as \xHH.
std::string escape_line(const std::string& line);

class CExchange
{
  public:
    // `sConn` names the connection in the log. `modules` must be sorted by
    // number and, with `settings`, outlive the exchange.
    CExchange(std::string sConn, const TServerSettings& settings, const TConnFaults& faults,
              std::vector<CSimModule>& modules, CSimLog& log);

    // Logs the opening and resets the modules' transfers.
    void OnOpen();
    // Takes the bytes just read from the client.
    void OnReceive(const BYTE* data, size_t len);
    // Logs the end of the connection, whoever ended it. Once only.
    void OnClose();

    // Chunks queued for sending, oldest first; the caller takes them.
    std::deque<TOutChunk>& output() { return m_output; }
    // True once a close is queued: further input is ignored.
    bool closing() const { return m_fClosing; }
    // True when the bytes received so far end inside a text line or a
    // packet: the client may hold the rest back until they are acknowledged.
    bool holds_partial() const { return !m_line.empty() || m_fLineTooLong || !m_in.empty(); }

  private:
    void scan_text(const BYTE* data, size_t len, size_t& nUsed);
    void on_line(const std::string& line);
    void scan_binary();
    void on_packet(const TBytes& payload);
    void route(const CNetMessage& mes, const BYTE* body, int bodyLen);
    void save_image(const CSimModule& module);
    void queue(TBytes bytes, unsigned nDelayMs, bool fWhole = false);
    void queue_packet(const TBytes& payload, unsigned nDelayMs);
    void queue_close();
    void inject(unsigned long nAfter);
    void error(const std::string& text) { m_log.line(m_sConn, "error " + text); }

    std::string m_sConn;
    const TServerSettings& m_settings;
    TConnFaults m_faults;
    std::vector<CSimModule>& m_modules;
    CSimLog& m_log;

    bool m_fBinary = false;
    bool m_fSkipLf = false; // the last line ended with CR: an LF next belongs to it
    bool m_fLineTooLong = false;
    std::string m_line; // text line being gathered
    TBytes m_in;        // binary bytes not yet framed
    unsigned long m_nPackets = 0;
    bool m_fClosing = false;
    bool m_fClosed = false;
    std::deque<TOutChunk> m_output;
};
