// What a hostile peer's input costs us, and what a generated classroom key costs an attacker.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "protocol/ClassroomKey.hpp"
#include "protocol/CommandMessage.hpp"
#include "protocol/JsonLimits.hpp"
#include "protocol/TeacherIdentity.hpp"
#include "protocol/TeacherSignature.hpp"
#include "runtime/Bytes.hpp"
#include "runtime/Clocks.hpp"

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

// What the teacher's signature adds to one command: signing it on the console (nonce included)
// and checking it at a desk that holds the teacher's key, replay window included.
void BM_SignVerify(benchmark::State& state) {
    namespace TeacherSignature = kalvora::protocol::TeacherSignature;
    const auto identity = kalvora::protocol::TeacherIdentity::generate();
    if (!identity) {
        state.SkipWithError("no key pair");
        return;
    }
    TeacherSignature::TeacherMessageGuard desk(identity->publicKey());
    const double now = kalvora::runtime::Clocks::wallUnixSeconds();
    const CommandMessage command = CommandMessage::withPIN(
        std::string("K7QM-3XRD-9PWA-TT4E"), kalvora::protocol::CommandType::lock, "teacher-1",
        "TeacherApp", std::string("until-break"),
        now - kalvora::runtime::Clocks::referenceDateUnixSeconds);
    const TeacherSignature::Recipient self{
        "desk-1", "c2FtZSBsaW5rIG5vbmNlIQ==", "10.254.0.1 41822 > 10.254.0.7 4477"};
    for (auto _ : state) {
        CommandMessage message = command;
        TeacherSignature::sign(message, *identity, self);
        if (desk.check(message, self, now) != TeacherSignature::Verdict::accepted)
            state.SkipWithError("a signed command was refused");
        benchmark::DoNotOptimize(message);
    }
    state.SetLabel("figure=security.sign_verify_us");
}
BENCHMARK(BM_SignVerify);

// One class command signed for each of 50 desks, each over its own link's challenge: what the
// console spends before a lock leaves for the whole class.
void BM_SignPerRecipient50(benchmark::State& state) {
    namespace TeacherSignature = kalvora::protocol::TeacherSignature;
    const auto identity = kalvora::protocol::TeacherIdentity::generate();
    if (!identity) {
        state.SkipWithError("no key pair");
        return;
    }
    std::vector<TeacherSignature::Recipient> desks;
    for (int i = 0; i < 50; ++i)
        desks.push_back({"desk-" + std::to_string(i), *TeacherSignature::newLinkNonce(),
                         "10.254.0.1 41822 > 10.254.0." + std::to_string(i + 10) + " 4477"});
    const CommandMessage command(kalvora::protocol::CommandType::lock);
    double totalMs = 0;
    int rounds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const auto& desk : desks) {
            CommandMessage message = command;
            TeacherSignature::sign(message, *identity, desk);
            benchmark::DoNotOptimize(message);
        }
        totalMs +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        ++rounds;
    }
    state.counters["security.sign_per_recipient_ms_50"] = rounds ? totalMs / rounds : 0;
    state.SetLabel("figure=security.sign_per_recipient_ms_50");
}
BENCHMARK(BM_SignPerRecipient50)->Unit(benchmark::kMillisecond);

}  // namespace
