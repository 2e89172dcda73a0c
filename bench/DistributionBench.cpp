// The multicast path's own cost and its resilience.
//
// fec.vs_memcpy_ratio: a 150 kB keyframe cut into chunks with parity, each datagram copied out
// as the kernel would, and put back together by the receiver's reassembler, against a plain
// memcpy of the same bytes in the same run (1 = as cheap as one copy).
//
// multicast.delivered_<N>pct_ratio: the share of 100 kB messages that arrive whole over real
// multicast while the network namespace drops N % of incoming datagrams at random. These run
// only inside scripts/netns with KALVORA_NETNS_LOSS set (scripts/bench-multicast does that);
// elsewhere they are not registered, so nothing is ever sent on the machine's own network.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SmokeRun.hpp"
#include "distribution/ChunkReassembler.hpp"
#include "distribution/MulticastFec.hpp"
#include "distribution/MulticastTransport.hpp"

using kalvora::distribution::ChunkReassembler;
using kalvora::distribution::MulticastTransport;
using kalvora::runtime::Bytes;
namespace fec = kalvora::distribution::MulticastFec;

namespace {

using Clock = std::chrono::steady_clock;

Bytes keyframe(std::size_t size, std::uint32_t number) {
    Bytes out = {'K', 'V', 'H', 'V', 1};
    out.push_back(static_cast<std::uint8_t>(number >> 24));
    out.push_back(static_cast<std::uint8_t>(number >> 16));
    out.push_back(static_cast<std::uint8_t>(number >> 8));
    out.push_back(static_cast<std::uint8_t>(number));
    out.resize(size);
    for (std::size_t i = 9; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(i * 131 + number);
    return out;
}

void BM_FecVsMemcpy(benchmark::State& state) {
    const Bytes message = keyframe(150'000, 1);
    Bytes copy(message.size());
    std::array<std::uint8_t, 65536> datagram{};
    double fecSeconds = 0;
    double memcpySeconds = 0;
    std::uint32_t id = 0;
    // One reassembler for the whole run, as a receive thread has.
    ChunkReassembler reassembler;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::optional<Bytes> out;
        fec::encode(++id, message, [&](const fec::Datagram& d) {
            std::memcpy(datagram.data(), d.header.data(), d.header.size());
            std::memcpy(datagram.data() + d.header.size(), d.payload.data(), d.payload.size());
            if (auto done = reassembler.handleDatagram(
                    {datagram.data(), d.header.size() + d.payload.size()}))
                out = std::move(done);
        });
        const auto middle = Clock::now();
        std::memcpy(copy.data(), message.data(), message.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        const auto end = Clock::now();
        if (!out || out->size() != message.size()) {
            state.SkipWithError("the message did not come back");
            break;
        }
        benchmark::DoNotOptimize(out->data());
        fecSeconds += std::chrono::duration<double>(middle - start).count();
        memcpySeconds += std::chrono::duration<double>(end - middle).count();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(message.size()));
    state.counters["fec.vs_memcpy_ratio"] = fecSeconds > 0 ? memcpySeconds / fecSeconds : 0;
    state.SetLabel("figure=fec.vs_memcpy_ratio");
}
BENCHMARK(BM_FecVsMemcpy);

// Counts the messages that arrive whole.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t whole = 0;
};

void BM_MulticastDelivered(benchmark::State& state, double loss, std::string figure) {
    const std::string address = std::getenv("KALVORA_NETNS_A_ADDR");
    const std::uint32_t messages = kalvora::bench::measuredOr(600u, 30u);
    constexpr std::size_t messageSize = 100'000;
    double ratio = 0;
    for (auto _ : state) {
        auto receiver = MulticastTransport::create();
        auto sender = MulticastTransport::create();
        Arrivals arrivals;
        receiver->startReceiver(MulticastTransport::videoPort, address, [&](Bytes message) {
            if (message.size() != messageSize)
                return;
            const std::uint32_t number = static_cast<std::uint32_t>(message[5]) << 24 |
                                         static_cast<std::uint32_t>(message[6]) << 16 |
                                         static_cast<std::uint32_t>(message[7]) << 8 | message[8];
            if (message == keyframe(messageSize, number)) {
                std::lock_guard lock(arrivals.mutex);
                ++arrivals.whole;
            }
            arrivals.changed.notify_all();
        });
        sender->startSender(MulticastTransport::videoPort, std::nullopt, address);
        // The parity a class reporting this loss gets.
        sender->setParityLayout(fec::layoutForLoss(loss));
        if (!receiver->isReceiving() || !sender->isSending()) {
            state.SkipWithError("multicast could not start in the namespace");
            break;
        }
        // About a 30 fps stream of large frames, one at a time, as the encoder would hand them.
        for (std::uint32_t n = 0; n < messages; ++n) {
            sender->send(keyframe(messageSize, n));
            std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
        sender->sendQueue().sync([] {});
        {
            std::unique_lock lock(arrivals.mutex);
            arrivals.changed.wait_for(lock, std::chrono::seconds(1),
                                      [&] { return arrivals.whole >= messages; });
            ratio = static_cast<double>(arrivals.whole) / messages;
        }
        receiver->stop();
        sender->stop();
    }
    state.counters[figure] = ratio;
    state.counters["datagram_loss"] = loss;
    // What the parity costs: its bytes over the chunks' bytes, for one such message.
    std::size_t parityBytes = 0, chunkBytes = 0;
    for (const Bytes& d :
         fec::encodeToDatagrams(1, keyframe(messageSize, 0), fec::layoutForLoss(loss)))
        (d[2] == 'F' ? parityBytes : chunkBytes) += d.size();
    const std::string level = std::to_string(static_cast<int>(std::lround(loss * 100))) + "pct";
    state.counters["multicast.parity_overhead_" + level] =
        chunkBytes > 0 ? static_cast<double>(parityBytes) / static_cast<double>(chunkBytes) : 0;
    state.SetLabel("figure=" + figure);
}

// Registered only inside the namespace fixture with loss injected (see the top of this file).
const bool multicastRegistered = [] {
    const char* iface = std::getenv("KALVORA_NETNS_IFACE");
    const char* address = std::getenv("KALVORA_NETNS_A_ADDR");
    const char* lossText = std::getenv("KALVORA_NETNS_LOSS");
    if (iface == nullptr || address == nullptr || lossText == nullptr || *iface == '\0')
        return false;
    const double loss = std::atof(lossText);
    if (!(loss > 0 && loss <= 1))
        return false;
    const std::string figure = "multicast.delivered_" +
                               std::to_string(static_cast<int>(std::lround(loss * 100))) +
                               "pct_ratio";
    benchmark::RegisterBenchmark("BM_MulticastDelivered", BM_MulticastDelivered, loss, figure)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kSecond);
    return true;
}();

}  // namespace
