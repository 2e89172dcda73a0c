/*
 * Makes version-4 UUID text from 16 random bytes and checks text for the 8-4-4-4-12 shape; the
 * check accepts any hex digits, so it does not require the version or variant bits.
 */
#include "runtime/Uuid.hpp"

#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <random>

namespace kalvora::runtime {

std::string randomUuidText() {
    std::array<std::uint8_t, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        // The kernel's source is the fallback; identifiers only need to be unique, not secret.
        std::random_device device;
        for (auto& byte : b) byte = static_cast<std::uint8_t>(device());
    }
    // Version 4 goes in the high nibble of byte 6, so text position 14 is "4"; byte 8's top two
    // bits become 10, so position 19 is 8, 9, A or B.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 4, 2, 2, 2 and 6 bytes: 32 digits and
        // 4 dashes, 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 0x0F]);
    }
    return out;
}

bool isUuidText(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

}  // namespace kalvora::runtime
