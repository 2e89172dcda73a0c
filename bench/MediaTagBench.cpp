// What tagging the broadcast costs per frame: one AES-256-GMAC over a 1080p access unit, paid
// on the console's capture thread for each frame and again by each receiver that checks it.
// HMAC-SHA256 over the same bytes is measured beside it, as the alternative it was chosen over.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "protocol/MediaAuth.hpp"
#include "runtime/Bytes.hpp"

namespace {

namespace MediaAuth = kalvora::protocol::MediaAuth;
using kalvora::protocol::MediaKey;
using kalvora::runtime::Bytes;

// Microseconds per iteration as a figure of this name.
void perFrameFigure(benchmark::State& state, const char* name) {
    state.counters[name] = benchmark::Counter(
        1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

Bytes accessUnit(std::size_t size) {
    Bytes out(size);
    std::uint32_t x = 0x9E3779B9u;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

// Args: access-unit bytes. 100 kB is a typical 1080p delta frame of a classroom screen at the
// encoder's rates (60-150 kB), 300 kB a keyframe.
void BM_MediaTagFrame(benchmark::State& state) {
    const auto key = *MediaKey::generate();
    const Bytes unit = accessUnit(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto tag = MediaAuth::tagFrame(key, unit);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    if (state.range(0) == 100'000)
        perFrameFigure(state, "security.media_tag_us_per_frame");
}
BENCHMARK(BM_MediaTagFrame)
    ->Arg(60'000)
    ->Arg(100'000)
    ->Arg(150'000)
    ->Arg(300'000)
    ->Unit(benchmark::kMicrosecond);

void BM_MediaVerifyFrame(benchmark::State& state) {
    const auto key = *MediaKey::generate();
    const Bytes unit = accessUnit(static_cast<std::size_t>(state.range(0)));
    const auto tag = *MediaAuth::tagFrame(key, unit);
    for (auto _ : state) {
        bool ok = MediaAuth::verifyFrame(key, tag, unit);
        benchmark::DoNotOptimize(ok);
    }
    if (state.range(0) == 100'000)
        perFrameFigure(state, "security.media_verify_us_per_frame");
}
BENCHMARK(BM_MediaVerifyFrame)->Arg(100'000)->Arg(300'000)->Unit(benchmark::kMicrosecond);

// The alternative: HMAC-SHA256 (OpenSSL uses the SHA extensions where the CPU has them).
void BM_HmacSha256Frame(benchmark::State& state) {
    const auto key = *MediaKey::generate();
    const Bytes unit = accessUnit(static_cast<std::size_t>(state.range(0)));
    unsigned char mac[32];
    unsigned int length = 0;
    for (auto _ : state) {
        HMAC(EVP_sha256(), key.bytes().data(), static_cast<int>(key.bytes().size()), unit.data(),
             unit.size(), mac, &length);
        benchmark::DoNotOptimize(mac);
    }
    if (state.range(0) == 100'000)
        perFrameFigure(state, "security.media_tag_hmac_sha256_us_per_frame");
}
BENCHMARK(BM_HmacSha256Frame)->Arg(100'000)->Arg(300'000)->Unit(benchmark::kMicrosecond);

}  // namespace
