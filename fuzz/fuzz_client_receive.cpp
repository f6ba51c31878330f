// Fuzz target: the server client's receive path. The input is a script of
// reads (raw bytes, runs of one byte, the server's answer lines), closes
// and reconnects, played into a fresh CVKDClient from a connected state,
// through text mode and the switch line into binary mode. This target links
// the core only and supplies the event handler itself: it records every
// event after checking that the record is well formed, and may close the
// connection from inside the handler at the event the input names. The
// recorded events must equal those of a small reference model of the
// framing written here from the protocol rules:
//  - text mode: bytes up to a CR form a line, LF bytes are dropped wherever
//    they stand, and an LF right behind the CR in the same read belongs to
//    the line; a line that begins with "BINARYMODE-OK" or "BINARYMODE-ER"
//    (13 characters, case-sensitive) is the server's answer and switches
//    the receive side to binary mode, any other line is event 6;
//  - binary mode: a 2-byte little-endian length and that many bytes; a
//    length above 200 is a framing error that drops everything buffered
//    and the rest of the read, a length of 0 is consumed silently.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "client.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

namespace {

// Reads of the main loop are at most this long.
const size_t nMaxRead = 1024;
// What a text line keeps when it outgrows the receive buffer (the rest of
// it, up to its CR, is dropped).
const size_t nMaxLine = VKD_RecvBufSize - 1;

struct TEvent {
    int mes;
    std::vector<uint8_t> data;
    bool operator==(const TEvent& o) const { return mes == o.mes && data == o.data; }
};

std::vector<TEvent> recorded;
CVKDClient* pClient = nullptr;
// The handler closes the connection on this event (counted from 1); 0 never.
size_t nCloseAt = 0;

class CFramingModel
{
  public:
    std::vector<TEvent> expected;

    void Connect()
    {
        fBinary = false;
        line.clear();
        pending.clear();
        fOpen = true;
        Expect(Event_Connected);
    }

    void Close()
    {
        if (!fOpen)
            return;
        fOpen = false;
        Expect(Event_Closed);
    }

    void Receive(const std::vector<uint8_t>& read)
    {
        size_t i = 0;
        while (i < read.size() && !fBinary) {
            uint8_t c = read[i++];
            if (c == '\n')
                continue;
            if (c != '\r') {
                if (line.size() < nMaxLine)
                    line.push_back(c);
                continue;
            }
            std::vector<uint8_t> done;
            done.swap(line);
            if (begins_with(done, "BINARYMODE-OK")) {
                fBinary = true;
                Expect(Event_BinaryAccepted);
            } else if (begins_with(done, "BINARYMODE-ER")) {
                fBinary = true;
                Expect(Event_BinaryRefused);
            } else {
                done.push_back(0);
                Expect(Event_TextLine, done);
            }
            if (i < read.size() && read[i] == '\n')
                ++i;
        }
        if (!fBinary)
            return;
        pending.insert(pending.end(), read.begin() + static_cast<long>(i), read.end());
        while (pending.size() >= 2) {
            size_t size = pending[0] | (pending[1] << 8);
            if (size > 200) {
                pending.clear();
                Expect(Event_FramingError);
                return;
            }
            if (pending.size() < size + 2)
                return;
            if (size > 0)
                Expect(Event_Packet,
                       std::vector<uint8_t>(pending.begin() + 2,
                                            pending.begin() + 2 + static_cast<long>(size)));
            pending.erase(pending.begin(), pending.begin() + 2 + static_cast<long>(size));
        }
    }

  private:
    bool fOpen = false;
    bool fBinary = false;
    std::vector<uint8_t> line;
    std::vector<uint8_t> pending;

    static bool begins_with(const std::vector<uint8_t>& line, const char* answer)
    {
        size_t n = std::strlen(answer);
        return line.size() >= n && std::memcmp(line.data(), answer, n) == 0;
    }

    void Expect(int mes, std::vector<uint8_t> data = {})
    {
        expected.push_back({mes, std::move(data)});
        if (expected.size() == nCloseAt)
            Close();
    }
};

void print_event(const char* who, size_t index, const std::vector<TEvent>& events)
{
    if (index >= events.size()) {
        std::fprintf(stderr, "%s: no event %zu\n", who, index);
        return;
    }
    const TEvent& e = events[index];
    std::fprintf(stderr, "%s: event %zu code %d len %zu:", who, index, e.mes, e.data.size());
    for (size_t k = 0; k < e.data.size() && k < 32; ++k)
        std::fprintf(stderr, " %02x", e.data[k]);
    std::fprintf(stderr, "\n");
}

void compare(const CFramingModel& model)
{
    size_t n = recorded.size() > model.expected.size() ? recorded.size() : model.expected.size();
    for (size_t i = 0; i < n; ++i) {
        if (i < recorded.size() && i < model.expected.size() && recorded[i] == model.expected[i])
            continue;
        print_event("client", i, recorded);
        print_event("model", i, model.expected);
        FUZZ_CHECK(!"the client's events differ from the reference framing");
    }
}

void check_record(const CVKDMessage* mes)
{
    switch (mes->mes) {
    case Event_TextLine: {
        FUZZ_CHECK(mes->len >= 1 && mes->len <= VKD_RecvBufSize);
        const uint8_t* line = mes->data;
        size_t nLine = static_cast<size_t>(mes->len) - 1;
        // The line's bytes pass unchanged, a NUL among them included; one
        // NUL follows them.
        FUZZ_CHECK(line[nLine] == 0);
        FUZZ_CHECK(std::memchr(line, '\r', nLine) == nullptr);
        FUZZ_CHECK(std::memchr(line, '\n', nLine) == nullptr);
        break;
    }
    case Event_Packet:
        FUZZ_CHECK(mes->len >= 1 && mes->len <= VKD_MaxRecvPacket);
        break;
    case Event_Connected:
    case Event_Closed:
    case Event_FramingError:
    case Event_BinaryAccepted:
    case Event_BinaryRefused:
        FUZZ_CHECK(mes->len == 0);
        break;
    default:
        FUZZ_CHECK(!"an event code the client never raises");
    }
}

} // namespace

void OnMessage(CVKDMessage* mes)
{
    FUZZ_CHECK(mes != nullptr);
    check_record(mes);
    TEvent e{mes->mes, {}};
    if (mes->mes == Event_TextLine || mes->mes == Event_Packet)
        e.data.assign(mes->data, mes->data + mes->len);
    recorded.push_back(std::move(e));
    CVKDMessage::Release(mes);
    if (recorded.size() == nCloseAt)
        pClient->OnClose();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char* const sCanned[] = {
        "BINARYMODE-OK\r\n", "BINARYMODE-OK\r", "BINARYMODE-ER\r\n", "BINARYMODE-ER\r", "\r\n",
        "BINARYMODE-OK",
    };
    // Nothing is sent: the handler never asks for binary mode.
    Kelmo_fd = -1;
    recorded.clear();
    std::unique_ptr<CVKDClient> client(new CVKDClient(0));
    pClient = client.get();
    CFramingModel model;
    CFuzzInput in(data, size);
    nCloseAt = in.byte();

    auto receive = [&](std::vector<uint8_t> read) {
        // The client takes a writable buffer; give it exactly the bytes.
        std::unique_ptr<uint8_t[]> block = exact_copy(read.data(), read.size());
        client->OnReceive(reinterpret_cast<char*>(block.get()), static_cast<int>(read.size()));
        model.Receive(read);
    };

    client->OnConnect();
    model.Connect();
    while (!in.empty()) {
        uint8_t op = in.byte();
        size_t param = op >> 2;
        switch (op & 3) {
        case 0:
            receive(in.bytes(((param << 8) | in.byte()) % nMaxRead + 1));
            break;
        case 1:
            receive(in.bytes(param + 1));
            break;
        case 2:
            receive(std::vector<uint8_t>((param + 1) * 16, in.byte()));
            break;
        default:
            if (param % 8 == 0) {
                client->OnConnect();
                model.Connect();
            } else if (param % 8 == 1) {
                client->OnClose();
                model.Close();
            } else {
                const char* s = sCanned[param % 8 - 2];
                receive(std::vector<uint8_t>(s, s + std::strlen(s)));
            }
            break;
        }
        compare(model);
    }
    compare(model);
    pClient = nullptr;
    return 0;
}
