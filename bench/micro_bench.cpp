// Micro-benchmarks of the work tarvex does per block and per image, without
// the network: the server client cutting read replies out of the received
// stream (and a long text line out of reads of one byte), and the control
// sum over a full-size image.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "cfg.h"
#include "client.h"

namespace {

long gPackets = 0;

// A read reply as the module sends it, framed: 2 + 7 + 8 + 185 bytes.
std::vector<char> framed_read_reply(DWORD offset)
{
    std::vector<BYTE> payload(7 + 8 + 185, 0x5A);
    payload[0] = 0; // to module 0
    payload[2] = 5; // from module 5
    put_word_le(&payload[4], 28);
    payload[6] = 0;
    put_dword_le(&payload[7], offset);
    put_dword_le(&payload[11], 185);
    std::vector<char> out(2 + payload.size());
    put_word_le(reinterpret_cast<BYTE*>(out.data()), static_cast<WORD>(payload.size()));
    std::memcpy(out.data() + 2, payload.data(), payload.size());
    return out;
}

std::unique_ptr<CVKDClient> binary_client()
{
    auto client = std::make_unique<CVKDClient>(0);
    client->OnConnect();
    char sAccepted[] = "BINARYMODE-OK\r\n";
    client->OnReceive(sAccepted, static_cast<int>(std::strlen(sAccepted)));
    return client;
}

// One reply per call, as a lockstep read receives them: one event record
// made and released per packet.
void BM_OnReceiveOneReply(benchmark::State& state)
{
    auto client = binary_client();
    std::vector<char> reply = framed_read_reply(0);
    for (auto _ : state)
        client->OnReceive(reply.data(), static_cast<int>(reply.size()));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(reply.size()));
}
BENCHMARK(BM_OnReceiveOneReply);

// Replies back to back, handed over in reads of at most 1024 bytes as the
// main loop does: packets cut across reads.
void BM_OnReceiveStream(benchmark::State& state)
{
    auto client = binary_client();
    std::vector<char> stream;
    for (int i = 0; i < 64; ++i) {
        std::vector<char> reply = framed_read_reply(static_cast<DWORD>(i) * 185);
        stream.insert(stream.end(), reply.begin(), reply.end());
    }
    for (auto _ : state) {
        for (size_t nPos = 0; nPos < stream.size(); nPos += 1024) {
            size_t n = std::min<size_t>(1024, stream.size() - nPos);
            client->OnReceive(stream.data() + nPos, static_cast<int>(n));
        }
    }
    state.SetItemsProcessed(state.iterations() * 64);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_OnReceiveStream);

// The validation of a full-size image, done once at the end of a read.
void BM_CheckControlSum(benchmark::State& state)
{
    const DWORD nSize = 381920;
    std::vector<BYTE> image(nSize);
    for (DWORD i = Cfg_HeaderSize; i < nSize; ++i)
        image[i] = static_cast<BYTE>(i * 7 + (i >> 9));
    put_dword_le(image.data(), nSize);
    image[8] = static_cast<BYTE>(Cfg_Version);
    put_word_le(&image[9], 1);
    set_control_sum(image.data(), nSize);
    const CAll* header = reinterpret_cast<const CAll*>(image.data());
    if (!header->checkControlSum()) {
        state.SkipWithError("the image made for the benchmark is not valid");
        return;
    }
    for (auto _ : state) {
        bool fValid = header->checkControlSum();
        benchmark::DoNotOptimize(fValid);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(nSize));
}
BENCHMARK(BM_CheckControlSum);

// A server's text line of nearly the whole receive buffer before binary
// mode, one byte a read: each read looks at its new byte only.
void BM_LongLineOneByteAReads(benchmark::State& state)
{
    CVKDClient client(0);
    const int nLine = VKD_RecvBufSize - 2;
    char x = 'x';
    char cr = '\r';
    for (auto _ : state) {
        client.OnConnect();
        for (int i = 0; i < nLine; ++i)
            client.OnReceive(&x, 1);
        client.OnReceive(&cr, 1);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(nLine + 1));
}
BENCHMARK(BM_LongLineOneByteAReads);

} // namespace

// The application's handler: count the packet and release the record.
void OnMessage(CVKDMessage* mes)
{
    if (mes->mes == Event_Packet)
        ++gPackets;
    CVKDMessage::Release(mes);
}

BENCHMARK_MAIN();
