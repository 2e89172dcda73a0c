/*
 * Fits text chosen by other machines for showing or keeping. printable walks the bytes one UTF-8
 * sequence at a time, puts U+FFFD in place of each invalid sequence or control character, and
 * stops when the next piece would pass the byte limit; truncated only cuts. Both finish through
 * cutWithEllipsis, which backs up to a character start and adds the ellipsis when it fits.
 */
#include "runtime/PeerText.hpp"

#include <algorithm>
#include <cstdint>

namespace kalvora::runtime::PeerText {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view ellipsis = "\xE2\x80\xA6";     // U+2026

// The length of the valid UTF-8 sequence at `at` and its code point; 0 when it is not valid.
std::size_t decodeOne(std::string_view text, std::size_t at, std::uint32_t& codePoint) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        // The lead byte's low bits start the code point and each continuation byte adds six more,
        // e.g. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80, so the length is 2.
        length = 2, codePoint = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, codePoint = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, codePoint = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text is invalid, so no byte past the end is read.
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (byte(at + i) & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not valid UTF-8.
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

bool isControl(std::uint32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// Cuts valid UTF-8 `text` to at most `maxBytes` bytes, the last three an ellipsis.
std::string cutWithEllipsis(std::string text, std::size_t maxBytes) {
    // Room for the ellipsis is taken first; with maxBytes below three nothing is kept and no
    // ellipsis is added, so maxBytes 2 gives "".
    std::size_t cut =
        std::min(text.size(), maxBytes >= ellipsis.size() ? maxBytes - ellipsis.size() : 0);
    // Backs up over continuation bytes so the cut never splits a sequence: the byte at `cut`
    // starts the part that is dropped.
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    text.resize(cut);
    if (text.size() + ellipsis.size() <= maxBytes)
        text += ellipsis;
    return text;
}

}  // namespace

std::string printable(std::string_view text, std::size_t maxBytes) {
    std::string out;
    out.reserve(std::min(text.size(), maxBytes));
    std::size_t at = 0;
    while (at < text.size()) {
        std::uint32_t codePoint = 0;
        const std::size_t length = decodeOne(text, at, codePoint);
        const std::string_view piece =
            length == 0 || isControl(codePoint) ? replacement : text.substr(at, length);
        // The ellipsis is added only when a piece does not fit, e.g. "abcdefg" with maxBytes 5:
        // "f" does not fit after "abcde", so the result is "ab" plus the three-byte ellipsis.
        if (out.size() + piece.size() > maxBytes)
            return cutWithEllipsis(std::move(out), maxBytes);
        out += piece;
        // An invalid byte advances by one, so each bad byte gets its own replacement.
        at += length == 0 ? 1 : length;
    }
    return out;
}

std::string truncated(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes)
        return std::string(text);
    // Text within the limit is returned whole; longer text is first cut to maxBytes, then
    // cutWithEllipsis makes room, e.g. 300 bytes with a limit of 256 keep at most 253 bytes plus
    // the ellipsis.
    return cutWithEllipsis(std::string(text.substr(0, maxBytes)), maxBytes);
}

}  // namespace kalvora::runtime::PeerText
