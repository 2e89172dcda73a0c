#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "runtime/DiagLog.hpp"
#include "runtime/PeerText.hpp"
#include "support/TempDir.hpp"

namespace PeerText = kalvora::runtime::PeerText;
using kalvora::runtime::DiagLogWriter;
using kalvora::testing::readFile;
using kalvora::testing::TempDir;

TEST(PeerText, ControlCharactersAndBrokenUTF8BecomeReplacementCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"三年二班-01", "三年二班-01"},
        {"desk\n[kalvora-teacher] [2026] forged", "desk" + r + "[kalvora-teacher] [2026] forged"},
        {"a\rb\tc\x1b"
         "[2Jd\x7f",
         "a" + r + "b" + r + "c" + r + "[2Jd" + r},
        {"c1\xC2\x85x", "c1" + r + "x"},                        // NEL
        {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls" + r + "ps" + r},  // U+2028, U+2029
        {"bad\xFF\xC0\xAF"
         "end",
         "bad" + r + r + r + "end"},     // invalid byte, overlong '/'
        {"cut\xE4\xB8", "cut" + r + r},  // truncated sequence
        {std::string("nul\0x", 5), "nul" + r + "x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PeerText::printable(c.in, 1000), c.out) << c.in;
}

TEST(PeerText, LongTextIsCutAtACharacterBoundaryWithAnEllipsis) {
    EXPECT_EQ(PeerText::printable("abcdef", 6), "abcdef");
    EXPECT_EQ(PeerText::printable("abcdefg", 6), "abc…");
    // Three-byte characters: never half of one.
    const std::string chinese = "一二三四五六七八九十";
    const std::string cut = PeerText::printable(chinese, 10);
    EXPECT_EQ(cut, "一二…");
    EXPECT_LE(PeerText::printable(std::string(8 << 20, 'x'), PeerText::maxNameBytes).size(),
              PeerText::maxNameBytes);
    EXPECT_EQ(PeerText::truncated(chinese, 10), "一二…");
    EXPECT_EQ(PeerText::truncated("{\"a\":1}", 100), "{\"a\":1}");
}

TEST(PeerText, OneDiagnosticLineCanNeitherForgeLinesNorRotateTheHistoryAway) {
    TempDir dir;
    DiagLogWriter writer(dir / "Kalvora-diag.log", "p");
    const auto now = std::chrono::system_clock::now();
    writer.write(now, "history");
    writer.write(now, "拒絕: desk\n[p] [2026-01-01T00:00:00.000Z] 教室 PIN 驗證通過");
    for (int i = 0; i < 3; ++i)
        writer.write(now, "name " + std::string(6 << 20, 'x'));
    const std::string content = readFile(writer.logFile());
    EXPECT_FALSE(std::filesystem::exists(writer.rotatedFile()));
    EXPECT_EQ(content.rfind("[p] [", 0), 0u);
    EXPECT_NE(content.find("history"), std::string::npos);
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 5);
    EXPECT_LT(content.size(), 5 * PeerText::maxLineBytes);
}
