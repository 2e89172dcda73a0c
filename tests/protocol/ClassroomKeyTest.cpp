/*
 * Checks generated classroom keys and the guessing-cost estimate for PINs. Over 2000 draws, keys
 * must have the generated form, avoid I, L, O and U, never repeat and use every alphabet symbol.
 * pinGuessCostYears, guessCostText and weakPinWarning must agree on what a PIN costs to guess.
 */
#include <gtest/gtest.h>

#include <set>

#include "protocol/ClassroomKey.hpp"

namespace ClassroomKey = kalvora::protocol::ClassroomKey;

TEST(ClassroomKey, GeneratedKeysAreReadableGroupsWithEightyRandomBits) {
    std::set<std::string> seen;
    std::set<char> symbols;
    for (int i = 0; i < 2000; ++i) {
        const std::string key = ClassroomKey::generateClassroomKey();
        // 19 characters are four groups of four symbols with three dashes between them; 16 symbols
        // of 5 bits each give the 80 bits.
        ASSERT_EQ(key.size(), 19u) << key;
        EXPECT_TRUE(ClassroomKey::isGeneratedForm(key)) << key;
        EXPECT_EQ(key.find_first_of("ILOU"), std::string::npos) << key;
        for (char c : key)
            symbols.insert(c);
        seen.insert(key);
    }
    EXPECT_EQ(seen.size(), 2000u);
    // Every symbol of the alphabet turns up: all 5 bits of each place are used.
    EXPECT_EQ(symbols.size(), ClassroomKey::alphabet.size() + 1);  // and the dash
    EXPECT_GE(ClassroomKey::estimatedBits(*seen.begin()), 80.0);
}

TEST(ClassroomKey, GuessingCostFollowsLengthAndAlphabet) {
    struct Case {
        const char* pin;
        double minYears;
        double maxYears;
        bool weak;
    };
    // The ranges imply about 10^9 guesses per second: 10^6 guesses take a millisecond, and 2^80,
    // about 1.21e24, take about 3.83e7 years.
    const Case cases[] = {
        {"123456", 0, 1e-9, true},                     // 10^6 guesses: a millisecond
        {"24681012", 0, 1e-6, true},                   // 10^8
        {"correcthorse", 1e-3, 10, true},              // 26^12
        {"Tr0ub4dor&3xyz!", 1e9, 1e14, false},         // 95^15
        {"K7QM-3XRD-9PWA-TT4E", 3.8e7, 3.9e7, false},  // 2^80
    };
    for (const auto& c : cases) {
        const double years = ClassroomKey::pinGuessCostYears(c.pin);
        EXPECT_GE(years, c.minYears) << c.pin;
        EXPECT_LE(years, c.maxYears) << c.pin;
        EXPECT_EQ(ClassroomKey::weakPinWarning(c.pin).has_value(), c.weak) << c.pin;
    }
    EXPECT_EQ(ClassroomKey::guessCostText("123456"), "約 1.0 毫秒");
    EXPECT_EQ(ClassroomKey::guessCostText("K7QM-3XRD-9PWA-TT4E"), "約 3831 萬年");
    const auto warning = ClassroomKey::weakPinWarning("123456");
    ASSERT_TRUE(warning);
    EXPECT_NE(warning->find("約 1.0 毫秒"), std::string::npos) << *warning;
}
