// Probe report texts as students send them, read for the loss they report: a reading is within
// its bounds or nothing, and whatever a report says, the automatic parity stays one of its
// strengths.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "distribution/ParityPolicy.hpp"

using kalvora::distribution::ParityPolicy;
using kalvora::distribution::ProbeReportLoss;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto stage = ProbeReportLoss::parse(text)) {
        if (!std::isfinite(stage->stageMbps) || stage->stageMbps < 0 || !(stage->loss >= 0) ||
            stage->loss > 1 || stage->packets < 0)
            std::abort();
    }
    double now = 0;
    ParityPolicy policy([&now] { return now; });
    policy.probeReported(text);
    policy.streamRunning({3, 30, 4e6});
    policy.probeReported(text);
    now += 1;
    policy.tick();
    const auto layout = policy.layout();
    if (std::find(std::begin(ParityPolicy::ladder), std::end(ParityPolicy::ladder), layout) ==
        std::end(ParityPolicy::ladder))
        std::abort();
    if (!(policy.estimatedLoss() >= 0) || policy.estimatedLoss() > 1)
        std::abort();
    return 0;
}
