// The multicast path's own cost and its resilience.
//
// fec.vs_memcpy_ratio: a 150 kB keyframe cut into chunks with parity, each datagram copied out
// as the kernel would, and put back together by the receiver's reassembler, against a plain
// memcpy of the same bytes in the same run (1 = as cheap as one copy).
//
// multicast.delivered_<N>pct_ratio: the share of 100 kB messages that arrive whole over real
// multicast while the network namespace drops N % of incoming datagrams at random, with the
// parity the automatic policy chooses from what the student reports (a probe stage, then its
// keyframe requests); _noprobe_ratio the same without the probe, and parity_overhead_<N>pct
// the parity bytes sent over the chunk bytes sent. These run
// only inside scripts/netns with KALVORA_NETNS_LOSS set (scripts/bench-multicast does that);
// elsewhere they are not registered, so nothing is ever sent on the machine's own network.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "SmokeRun.hpp"
#include "distribution/ChunkReassembler.hpp"
#include "distribution/MulticastFec.hpp"
#include "distribution/ParityPolicy.hpp"
#include "support/MulticastClassroom.hpp"

using kalvora::distribution::ChunkReassembler;
using kalvora::distribution::ParityPolicy;
namespace ParitySetting = kalvora::distribution::ParitySetting;
using kalvora::runtime::Bytes;
namespace fec = kalvora::distribution::MulticastFec;

namespace {

using Clock = std::chrono::steady_clock;

void BM_FecVsMemcpy(benchmark::State& state) {
    const Bytes message = kalvora::testing::numberedFrame(150'000, 1);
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


void BM_MulticastDelivered(benchmark::State& state, double loss, std::string figure) {
    using kalvora::testing::deliverWithPolicy;
    const std::string address = std::getenv("KALVORA_NETNS_A_ADDR");
    const std::uint32_t messages = kalvora::bench::measuredOr(600u, 30u);
    const double probeSeconds = kalvora::bench::measuredOr(3.0, 0.2);
    // 100 kB messages about 125 a second: far more frames than a 30 fps stream, so a step of
    // the policy that comes late costs more frames here than in a class.
    constexpr std::size_t messageSize = 100'000;
    constexpr std::chrono::milliseconds interval(8);
    kalvora::testing::Delivery probed, cold;
    std::string report;
    for (auto _ : state) {
        // As a class would: the probe first (its report sets the starting strength), then the
        // broadcast, with the student's keyframe requests steering it.
        std::mutex lock;
        ParityPolicy policy(kalvora::testing::steadySeconds);
        report = kalvora::testing::probeStageReport(address, 4, probeSeconds);
        policy.probeReported(report);
        probed = deliverWithPolicy(address, messages, messageSize, interval, policy, lock);
        // And without a probe: the stream starts at 8+1 and only keyframe requests move it.
        ParityPolicy fresh(kalvora::testing::steadySeconds);
        cold = deliverWithPolicy(address, messages, messageSize, interval, fresh, lock);
        if (!probed.started || !cold.started) {
            state.SkipWithError("multicast could not start in the namespace");
            break;
        }
    }
    const std::string level = std::to_string(static_cast<int>(std::lround(loss * 100))) + "pct";
    state.counters[figure] = probed.ratio;
    state.counters["multicast.delivered_" + level + "_noprobe_ratio"] = cold.ratio;
    state.counters["datagram_loss"] = loss;
    state.counters["keyframe_requests"] = probed.keyframeRequests;
    state.counters["keyframe_requests_noprobe"] = cold.keyframeRequests;
    // What the parity cost: its bytes over the chunks' bytes, as sent over the whole stream.
    state.counters["multicast.parity_overhead_" + level] =
        probed.chunkBytes > 0 ? probed.parityBytes / probed.chunkBytes : 0;
    state.SetLabel("figure=" + figure + " parity=" + ParitySetting::layoutText(probed.finalLayout) +
                   " noprobe_parity=" + ParitySetting::layoutText(cold.finalLayout) + " probe=\"" +
                   report + "\"");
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
