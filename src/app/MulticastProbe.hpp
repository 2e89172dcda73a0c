#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "runtime/Bytes.hpp"

namespace kalvora::app {

// The four numbers of a multicast throughput probe, clamped so that no input can make the
// sender flood the network or never end.
struct ProbeParameters {
    double rate = 2;          // Mbit/s of the first stage
    double maxRate = 16;      // Mbit/s of the last stage
    double step = 2;          // Mbit/s added per stage
    double stageSeconds = 8;  // seconds per stage

    static ProbeParameters clamped(double rate, double maxRate, double step, double stageSeconds);
    // "rate,maxRate,step,stageSeconds" in the shortest decimal form with a fraction ("2.0").
    std::string payload() const;
};

// What the probe's sender thread stands on. The console uses the steady clock, real sleeps and
// the probe's multicast transport; tests use a clock that sleeping moves, and keep the packets.
struct ProbeHooks {
    std::function<double()> now;
    std::function<void(double seconds)> sleep;
    std::function<void(std::uint16_t port)> startSender;
    std::function<void(runtime::Bytes packet)> send;
    std::function<void()> stopSender;
};

// The sender thread's work: datagrams of 1472 bytes paced for each stage's rate, the rate
// stepped up after each stage until the last. Cancellation is checked once per datagram.
// Returns how many datagrams were sent.
std::uint32_t runProbeSender(const ProbeParameters& parameters, const ProbeHooks& hooks,
                             const std::atomic<bool>& cancelled, const std::function<void(double next)>& onStepUp);

// Seconds between datagrams at a rate in Mbit/s.
double probePacingInterval(double rateMbps);
// The stage number written into datagrams: the rate rounded half away from zero, 0...65535.
std::uint16_t probeStageNumber(double rateMbps);

}  // namespace kalvora::app
