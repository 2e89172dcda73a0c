/*
 * Makes and judges classroom keys: generateClassroomKey turns 80 secure random bits into grouped
 * symbols, and isGeneratedForm recognises that shape. estimatedBits feeds pinGuessCostYears, which
 * guessCostText and weakPinWarning turn into the console's wording. A text in the generated form
 * is credited with the full generated bits whatever its symbols are, so isGeneratedForm must
 * accept exactly what generateClassroomKey writes.
 */
#include "protocol/ClassroomKey.hpp"

#include <openssl/rand.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace kalvora::protocol::ClassroomKey {

namespace {

constexpr double secondsPerYear = 365.25 * 24 * 3600;

// Values under 10 keep one decimal and larger ones are rounded to whole numbers: 1.0 gives "1.0"
// and 3830.8 gives "3831".
std::string oneDecimal(double value) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), value < 10 ? "%.1f" : "%.0f", value);
    return text.data();
}

}  // namespace

std::string generateClassroomKey() {
    std::array<std::uint8_t, generatedKeyBits / 8> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        return {};
    std::string key;
    int bit = 0;
    for (int g = 0; g < groups; ++g) {
        if (g > 0)
            key += '-';
        // Each symbol takes the next five bits, across byte boundaries where needed. Symbol 1
        // reads bits 5 to 9, which are the last three bits of byte 0 and the first two of byte 1.
        // The 16 symbols use exactly the 80 bits of the 10 bytes.
        for (int s = 0; s < symbolsPerGroup; ++s, bit += 5) {
            // Five bits starting at `bit`, most significant first.
            unsigned value = 0;
            for (int b = bit; b < bit + 5; ++b)
                value = value << 1 | ((random[b / 8] >> (7 - b % 8)) & 1u);
            key += alphabet[value];
        }
    }
    return key;
}

bool isGeneratedForm(std::string_view pin) {
    // Four groups of four plus three separators make 19 characters. Separators sit where i + 1 is
    // a multiple of 5, that is at 4, 9 and 14.
    if (pin.size() != static_cast<std::size_t>(groups * (symbolsPerGroup + 1) - 1))
        return false;
    for (std::size_t i = 0; i < pin.size(); ++i) {
        const bool separator = (i + 1) % (symbolsPerGroup + 1) == 0;
        if (separator ? pin[i] != '-' : alphabet.find(pin[i]) == std::string_view::npos)
            return false;
    }
    return true;
}

double estimatedBits(std::string_view pin) {
    if (isGeneratedForm(pin))
        return generatedKeyBits;
    bool digit = false, lower = false, upper = false, otherASCII = false, beyondASCII = false;
    std::size_t characters = 0;
    for (const char ch : pin) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c & 0xC0) == 0x80)
            continue;  // continuation byte of the same character
        ++characters;
        if (c >= 0x80) {
            beyondASCII = true;
        } else if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c >= 'a' && c <= 'z') {
            lower = true;
        } else if (c >= 'A' && c <= 'Z') {
            upper = true;
        } else {
            otherASCII = true;
        }
    }
    // The alphabet a guesser who knows which kinds of characters occur must search.
    double symbols = (digit ? 10 : 0) + (lower ? 26 : 0) + (upper ? 26 : 0) + (otherASCII ? 33 : 0);
    if (beyondASCII)
        symbols += 3000;  // the common CJK characters
    // Only an empty PIN, or one made of continuation bytes alone, has no alphabet. Its 0 bits mean
    // a single guess.
    if (symbols < 2)
        return 0;
    return static_cast<double>(characters) * std::log2(symbols);
}

double pinGuessCostYears(std::string_view pin) {
    // For example, "123456" counts 6 digits, so 6 × log2(10) bits and 10^6 guesses, which take
    // 1e-3 seconds and are shown as about 1.0 millisecond. A generated key gives 2^80 / 1e9
    // seconds, about 3.83e7 years, which is shown as 3831 in units of 10^4 years.
    return std::exp2(estimatedBits(pin)) / guessesPerSecond / secondsPerYear;
}

std::string guessCostText(std::string_view pin) {
    const double years = pinGuessCostYears(pin);
    const double seconds = years * secondsPerYear;
    // The thresholds are in ascending order, so each branch only sees values at or above the
    // previous bound. Below one second the cost is stated in milliseconds.
    if (seconds < 0.5e-3)
        return "不到 1 毫秒";
    if (seconds < 1)
        return "約 " + oneDecimal(seconds * 1000) + " 毫秒";
    if (seconds < 60)
        return "約 " + oneDecimal(seconds) + " 秒";
    if (seconds < 3600)
        return "約 " + oneDecimal(seconds / 60) + " 分鐘";
    if (seconds < 86400)
        return "約 " + oneDecimal(seconds / 3600) + " 小時";
    if (years < 1)
        return "約 " + oneDecimal(seconds / 86400) + " 天";
    if (years < 1e4)
        return "約 " + oneDecimal(years) + " 年";
    if (years < 1e8)
        return "約 " + oneDecimal(years / 1e4) + " 萬年";
    if (years < 1e12)
        return "約 " + oneDecimal(years / 1e8) + " 億年";
    return "超過 1 兆年";
}

std::optional<std::string> weakPinWarning(std::string_view pin) {
    if (pinGuessCostYears(pin) >= weakBelowYears)
        return std::nullopt;
    return "⚠️ 教室 PIN 強度不足：取得一則教室訊息或一次加密連線的人，以每秒 10 "
           "億次離線猜測，" +
           guessCostText(pin) +
           "即可試遍所有可能，之後能偽造指令並解開錄下的連線。建議改用產生的教室金鑰（" +
           std::to_string(generatedKeyBits) + " 位元隨機）。";
}

}  // namespace kalvora::protocol::ClassroomKey
