/*
 * Converts bytes to lower-case hex and back. Encoding looks up each byte's high and low nibble in
 * a 16-digit table. Decoding first trims the text with trimmed, then reads it two digits at a
 * time, discarding everything at the first bad pair.
 */
#include "runtime/Hex.hpp"

#include "runtime/NumberText.hpp"

namespace kalvora::runtime {

namespace {

constexpr char digits[] = "0123456789abcdef";

// Returns -1 for any non-hex character, including white space inside the text.
int nibble(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string hexString(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        // For example, 0xA7 becomes "a7".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

Bytes bytesFromHex(std::string_view text) {
    text = trimmed(text);
    // For example, "abc" yields an empty buffer. Empty input does too, the same result as a
    // failure.
    if (text.size() % 2 != 0)
        return {};
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = nibble(text[i]);
        const int low = nibble(text[i + 1]);
        if (high < 0 || low < 0)
            return {};
        // For example, "Ff" gives 0xFF.
        out.push_back(static_cast<std::uint8_t>((high << 4) | low));
    }
    return out;
}

}  // namespace kalvora::runtime
