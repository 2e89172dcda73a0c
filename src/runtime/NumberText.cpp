/*
 * Converts numbers to and from text with std::to_chars and std::from_chars, which do not depend on
 * the locale. It also trims ASCII and Unicode white space from UTF-8 text and lower-cases ASCII
 * letters. trimmed finds white space with leadingSpace; trailingSpace reuses it on the last one,
 * two or three bytes.
 */
#include "runtime/NumberText.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace kalvora::runtime {

// Gives the shortest text that reads back to the same double. A finite value without '.' or an
// exponent gets ".0", so 2 becomes "2.0", while 1e21 stays "1e+21". Infinity and NaN are left
// unchanged.
std::string shortestDoubleText(double value) {
    std::array<char, 64> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (ec != std::errc()) return "0.0";
    std::string text(buffer.data(), end);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::optional<double> parseDouble(std::string_view text) {
    text = trimmed(text);
    // from_chars rejects a leading '+', so one is removed first. Text that is empty after trimming
    // fails.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters, e.g. "1.5x", make the parse fail rather than return 1.5.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Base 10, with no trimming and no '+'; "12 " fails. Both bounds are inclusive, so with low 1 and
// high 65535, "0" fails.
std::optional<long> parseInteger(std::string_view text, long low, long high) {
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
        value > high)
        return std::nullopt;
    return value;
}

namespace {
// Length of a white-space character at the start (or end) of `text`, 0 if none.
std::size_t leadingSpace(std::string_view t) {
    if (t.empty()) return 0;
    const auto c = static_cast<unsigned char>(t[0]);
    // Space, and tab through carriage return (0x09..0x0D).
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // UTF-8 for U+0085 and U+00A0.
    if (t.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(t[1]) == 0x85 ||
                                       static_cast<unsigned char>(t[1]) == 0xA0))
        return 2;
    // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
    if (t.size() >= 3 && c == 0xE2) {
        const auto c1 = static_cast<unsigned char>(t[1]);
        const auto c2 = static_cast<unsigned char>(t[2]);
        // E2 80 80..8A is U+2000..U+200A, E2 80 A8 and A9 are U+2028 and U+2029, and E2 80 AF is
        // U+202F.
        if (c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
        if (c1 == 0x81 && c2 == 0x9F) return 3;
    }
    // E3 80 80 is U+3000.
    if (t.size() >= 3 && c == 0xE3 && static_cast<unsigned char>(t[1]) == 0x80 &&
        static_cast<unsigned char>(t[2]) == 0x80)
        return 3;
    return 0;
}
std::size_t trailingSpace(std::string_view t) {
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        // The candidate lengths are tried in turn. For text ending in C2 A0, the lone A0 is not
        // white space, but C2 A0 is, so 2 is returned.
        if (t.size() >= n && leadingSpace(t.substr(t.size() - n)) == n) return n;
    }
    return 0;
}
}  // namespace

// Repeats at each end until no white space is left. Text made only of white space becomes empty,
// and the result is a view into the input.
std::string_view trimmed(std::string_view text) {
    while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
    while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
    return text;
}

std::string lowercasedASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only A..Z change; every other byte, including the bytes of multibyte UTF-8 characters,
        // is kept.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace kalvora::runtime
