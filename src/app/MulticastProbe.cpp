/*
 * Clamps and formats the probe's parameters, and runs its sending loop through hooks that tests
 * replace: datagrams paced for a rate, each carrying a sequence number and its stage number.
 */
#include "app/MulticastProbe.hpp"

#include <algorithm>
#include <cmath>

#include "distribution/MulticastProbeStats.hpp"
#include "runtime/NumberText.hpp"

namespace kalvora::app {

namespace {
double finiteOr(double value, double fallback) { return std::isfinite(value) ? value : fallback; }
constexpr double datagramBytes =
    static_cast<double>(distribution::MulticastProbeStats::headerSize + distribution::MulticastProbeStats::defaultPayloadSize);
}  // namespace

ProbeParameters ProbeParameters::clamped(double rate, double maxRate, double step, double stageSeconds) {
    ProbeParameters p;
    // Non-finite inputs fall back to the defaults before clamping. maxRate is clamped after rate
    // so it is never below it: rate 20 and maxRate 5 give maxRate 20, a single stage.
    p.rate = std::clamp(finiteOr(rate, 2), 0.5, 1000.0);
    p.maxRate = std::clamp(finiteOr(maxRate, std::max(p.rate, 16.0)), p.rate, 1000.0);
    p.step = std::clamp(finiteOr(step, 2), 0.5, 500.0);
    p.stageSeconds = std::clamp(finiteOr(stageSeconds, 8), 1.0, 300.0);
    return p;
}

std::string ProbeParameters::payload() const {
    using runtime::shortestDoubleText;
    return shortestDoubleText(rate) + "," + shortestDoubleText(maxRate) + "," + shortestDoubleText(step) + "," +
           shortestDoubleText(stageSeconds);
}

double probePacingInterval(double rateMbps) {
    // Bytes per datagram over bytes per second. At 2 Mbit/s that is 250000 B/s, so one 1472-byte
    // datagram about every 5.9 ms; the 1.0 floor keeps a zero rate from dividing by zero.
    return datagramBytes / std::max(rateMbps * 1'000'000 * 0.125, 1.0);
}

std::uint16_t probeStageNumber(double rateMbps) {
    return static_cast<std::uint16_t>(std::clamp(std::round(rateMbps), 0.0, 65535.0));
}

std::uint32_t runProbeSender(const ProbeParameters& parameters, const ProbeHooks& hooks,
                             const std::atomic<bool>& cancelled, const std::function<void(double next)>& onStepUp) {
    std::uint32_t seq = 0;
    double current = parameters.rate;
    double stageStart = hooks.now();
    // Each pass sends one datagram until the stage's time runs out. The rate then steps up and the
    // stage clock restarts; a step past maxRate ends the loop instead, so rate 2, step 2 and max
    // 16 run stages 2, 4, …, 16.
    while (current <= parameters.maxRate) {
        if (cancelled.load()) break;
        if (hooks.now() - stageStart < parameters.stageSeconds) {
            hooks.send(distribution::MulticastProbeStats::makeProbePacket(seq, probeStageNumber(current)));
            hooks.sleep(probePacingInterval(current));
            ++seq;
            continue;
        }
        const double next = current + parameters.step;
        stageStart = hooks.now();
        if (next > parameters.maxRate) break;
        onStepUp(next);
        current = next;
    }
    return seq;
}

}  // namespace kalvora::app
