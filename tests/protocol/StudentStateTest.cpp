// A machine's report of itself: what it says survives the trip, and what a hostile or newer
// machine sends is either read as far as it makes sense or refused whole.
#include <gtest/gtest.h>

#include "protocol/StudentState.hpp"

namespace kalvora::protocol {
namespace {

// Every field is set and the names sit at maxNameBytes, so the size limit is tested with long
// names; counts above 32 bits check that large numbers survive.
StudentState everything() {
    StudentState s;
    s.lock = StudentState::Lock::locked;
    s.lockedBy = std::string(StudentState::maxNameBytes, 'k');
    s.refusedCommand = CommandType::deleteAllFiles;
    s.refusal = StudentState::Refusal::missingPIN;
    s.refusedFrom = std::string(StudentState::maxNameBytes, 'f');
    s.streaming = true;
    s.via = StudentState::Via::relay;
    s.relayName = std::string(StudentState::maxNameBytes / 3, 'r') + "教室";  // cut mid-character
    s.picturesLastSecond = 30;
    s.lastPictureAgeMs = 33;
    s.datagramsLost = 1'000'000'000'000;
    s.datagramsRepaired = 999'999'999'999;
    s.why = StudentState::Why::decoderError;
    s.desks = 50;
    return s;
}

TEST(StudentState, EverythingSaidComesBackWithinTheSizeLimit) {
    const StudentState s = everything();
    const auto text = s.encoded();
    ASSERT_TRUE(text);
    // Even with every name at its bound, the text fits within maxBytes.
    EXPECT_LE(text->size(), StudentState::maxBytes);
    const auto back = StudentState::decode(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->lockedBy, s.lockedBy);
    EXPECT_EQ(back->refusedCommand, s.refusedCommand);
    EXPECT_EQ(back->refusal, s.refusal);
    EXPECT_EQ(back->via, s.via);
    // relayName is only bounded here, not compared, since its multi-byte ending may not survive
    // being kept within maxNameBytes.
    EXPECT_LE(back->relayName->size(), StudentState::maxNameBytes);
    EXPECT_EQ(back->datagramsLost, s.datagramsLost);
    EXPECT_EQ(back->why, s.why);
    EXPECT_EQ(back->desks, 50);

    // Nothing said: the smallest report, an unlocked machine without a broadcast.
    const auto idle = StudentState::decode(StudentState{}.encoded());
    ASSERT_TRUE(idle);
    EXPECT_EQ(*idle, StudentState{});
    // An unset report encodes to the lock word alone.
    EXPECT_EQ(*StudentState{}.encoded(), R"({"lock":"unlocked"})");
}

TEST(StudentState, HostileOrNewerReportsAreReadSafelyOrRefused) {
    struct Case {
        const char* what;
        std::string payload;
        bool reads;
    };
    // The first nine payloads are refused outright for wrong shapes or types, over-long names or
    // words, padding past the size limit, or 200 levels of nesting. Unknown words and nulls are
    // read.
    const Case cases[] = {
        {"not JSON", "locked", false},
        {"not an object", R"(["locked"])", false},
        {"no lock word", R"({"stream":true})", false},
        {"lock of the wrong type", R"({"lock":true})", false},
        {"a count of the wrong type", R"({"lock":"locked","fps":"30"})", false},
        {"a name over the bound", R"({"lock":"locked","by":")" + std::string(65, 'x') + R"("})",
         false},
        {"a word over the bound", R"({"lock":")" + std::string(40, 'l') + R"("})", false},
        {"over the size limit", R"({"lock":"locked","pad":")" + std::string(512, ' ') + R"("})",
         false},
        {"deep nesting",
         R"({"lock":"locked","x":)" + std::string(200, '[') + std::string(200, ']') + "}", false},
        {"a newer machine's words", R"({"lock":"frozen","via":"carrier-pigeon","why":"solar"})",
         true},
        {"negative and huge counts", R"({"lock":"locked","fps":-5,"lost":1e300})", false},
        {"null fields", R"({"lock":"locked","by":null,"fps":null})", true},
    };
    // The negative-and-huge case fails on the 1e300, not the -5: negative counts alone are clamped
    // to 0, as shown below.
    for (const auto& c : cases) {
        const auto state = StudentState::decode(c.payload);
        EXPECT_EQ(state.has_value(), c.reads) << c.what;
    }
    // Unknown words read as "not said"; a refusal without a known command is no refusal.
    const auto newer = StudentState::decode(R"({"lock":"frozen","via":"x","why":"y","refused":"z",)"
                                            R"("refusal":"missingPIN","refusedFrom":"c"})");
    ASSERT_TRUE(newer);
    EXPECT_EQ(newer->lock, StudentState::Lock::unlocked);
    EXPECT_EQ(newer->via, StudentState::Via::none);
    EXPECT_EQ(newer->why, StudentState::Why::none);
    EXPECT_FALSE(newer->refusedCommand);
    EXPECT_FALSE(newer->refusedFrom);
    // Counts are clamped, never negative.
    const auto clamped =
        StudentState::decode(R"({"lock":"locked","fps":-5,"ageMs":-1,"desks":-2})");
    ASSERT_TRUE(clamped);
    EXPECT_EQ(clamped->picturesLastSecond, 0);
    EXPECT_EQ(clamped->lastPictureAgeMs, 0);
    EXPECT_EQ(clamped->desks, 0);
}

}  // namespace
}  // namespace kalvora::protocol
