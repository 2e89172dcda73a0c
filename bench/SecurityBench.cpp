// What a hostile peer's input costs us, and what a generated classroom key costs an attacker.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/ClassroomKey.hpp"
#include "protocol/CommandMessage.hpp"
#include "protocol/JsonLimits.hpp"
#include "runtime/Bytes.hpp"

using kalvora::protocol::CommandMessage;
namespace ClassroomKey = kalvora::protocol::ClassroomKey;

namespace {

// A 1 MiB control message of nothing but opening brackets: refused before a parser builds
// anything (by its size).
void BM_DeepJsonRefuse(benchmark::State& state) {
    const std::string megabyte(1 << 20, '[');
    for (auto _ : state) {
        auto refused = CommandMessage::parse(kalvora::runtime::asBytes(megabyte));
        if (refused)
            state.SkipWithError("a deep message was read");
        benchmark::DoNotOptimize(refused);
    }
    state.SetLabel("figure=security.deep_json_refuse_us");
}
BENCHMARK(BM_DeepJsonRefuse);

// The worst a message within the size limit can do: its nesting starts after a long string, so
// the depth scan walks almost all of it before refusing.
void BM_DeepJsonRefuseAtSizeLimit(benchmark::State& state) {
    const std::string head = R"({"type":"ping","senderID":"s","senderName":")";
    std::string text =
        head +
        std::string(kalvora::protocol::JsonLimits::maxControlMessageBytes - head.size() - 1024,
                    'x') +
        "\",\"payload\":";
    text += std::string(1000, '[');
    for (auto _ : state) {
        auto refused = CommandMessage::parse(kalvora::runtime::asBytes(text));
        if (refused)
            state.SkipWithError("a deep message was read");
        benchmark::DoNotOptimize(refused);
    }
    state.SetLabel("figure=security.deep_json_refuse_at_limit_us");
}
BENCHMARK(BM_DeepJsonRefuseAtSizeLimit);

// Offline guessing a generated key at 10^9 SHA-256 a second, in years; and the same for the
// six-digit PIN the settings suggested before, side by side.
void BM_PinGuessCost(benchmark::State& state) {
    std::string key;
    for (auto _ : state) {
        key = ClassroomKey::generateClassroomKey();
        benchmark::DoNotOptimize(key);
    }
    state.counters["security.pin_guess_cost_years_generated"] =
        ClassroomKey::pinGuessCostYears(key);
    state.counters["security.pin_guess_cost_years_six_digits"] =
        ClassroomKey::pinGuessCostYears("482913");
}
BENCHMARK(BM_PinGuessCost);

}  // namespace
