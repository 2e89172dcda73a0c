// A smoke run (KALVORA_BENCH_SMOKE=1, as CI sets it) runs every benchmark once with a few frames
// and a fraction of a second where a measurement takes seconds: it shows that each benchmark still
// builds, starts and produces its figures, not what the figures are.
#pragma once

#include <cstdlib>
#include <cstring>

namespace kalvora::bench {

inline bool smokeRun() {
    static const bool smoke = [] {
        const char* value = std::getenv("KALVORA_BENCH_SMOKE");
        return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
    }();
    return smoke;
}

// `full` in a measuring run, `smoke` in a smoke run.
template <typename T>
T measuredOr(T full, T smoke) {
    return smokeRun() ? smoke : full;
}

}  // namespace kalvora::bench
