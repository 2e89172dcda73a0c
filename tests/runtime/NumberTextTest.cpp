#include <gtest/gtest.h>

#include "runtime/NumberText.hpp"
#include "runtime/Uuid.hpp"

using namespace kalvora::runtime;

TEST(NumberText, ShortestDoubleTextAlwaysHasAFraction) {
    const std::pair<double, const char*> cases[] = {
        {2.0, "2.0"}, {0.5, "0.5"}, {16.0, "16.0"}, {-3.0, "-3.0"}, {0.1, "0.1"},
        {787123456.789, "787123456.789"}, {1e20, "1e+20"}};
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(shortestDoubleText(value), text);
        EXPECT_EQ(parseDouble(shortestDoubleText(value)), value);
    }
}

TEST(NumberText, ParseDoubleTakesWholeTextOnly) {
    EXPECT_EQ(parseDouble(" 2.5\n"), 2.5);
    EXPECT_EQ(parseDouble("16"), 16.0);
    EXPECT_EQ(parseDouble("+1.5"), 1.5);
    for (const char* bad : {"", " ", "2.5x", "abc", "1,5", "--1"}) EXPECT_EQ(parseDouble(bad), std::nullopt) << bad;
}

TEST(NumberText, TrimRemovesBlanksAndLineBreaksIncludingUnicodeOnes) {
    EXPECT_EQ(trimmed("  relay\n"), "relay");
    EXPECT_EQ(trimmed("\t\r\n"), "");
    EXPECT_EQ(trimmed("\u3000PIN\u00a0"), "PIN");
    EXPECT_EQ(trimmed("a b"), "a b");
    EXPECT_EQ(trimmed("教室"), "教室");
}

TEST(Uuid, RandomTextIsCanonicalUpperCaseAndUnique) {
    const std::string a = randomUuidText();
    const std::string b = randomUuidText();
    EXPECT_TRUE(isUuidText(a));
    EXPECT_NE(a, b);
    for (char c : a) EXPECT_FALSE(c >= 'a' && c <= 'z') << a;
    EXPECT_EQ(a[14], '4');
    EXPECT_FALSE(isUuidText("1234"));
    EXPECT_FALSE(isUuidText("G0000000-0000-4000-8000-000000000000"));
}
