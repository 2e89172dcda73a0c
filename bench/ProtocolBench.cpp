// Cost of one control message under a classroom PIN: creating it (tag included) and encoding
// it, and reading it back through the admission rule (three candidate tags are computed).
#include <benchmark/benchmark.h>

#include "protocol/CommandMessage.hpp"
#include "runtime/ProcessArguments.hpp"

using kalvora::protocol::CommandMessage;
using kalvora::protocol::CommandType;

namespace {

void withPin() { kalvora::runtime::setProcessArguments({"kalvora_bench", "--classroom-pin", "482913"}); }

void BM_EncodeTag(benchmark::State& state) {
    withPin();
    for (auto _ : state) {
        const CommandMessage message(CommandType::launchApp, "", "", std::string("org.example.editor"));
        auto bytes = message.encoded();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetLabel("figure=protocol.encode_tag_us");
}
BENCHMARK(BM_EncodeTag);

void BM_DecodeVerify(benchmark::State& state) {
    withPin();
    const auto wire = *CommandMessage(CommandType::launchApp, "", "", std::string("org.example.editor")).encoded();
    for (auto _ : state) {
        auto message = CommandMessage::decode(wire);
        if (!message) state.SkipWithError("message refused");
        benchmark::DoNotOptimize(message);
    }
    state.SetLabel("figure=protocol.decode_verify_us");
}
BENCHMARK(BM_DecodeVerify);

}  // namespace
