// Hex text read back from the settings store and from peers: the result is all or nothing and
// reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/Hex.hpp"
#include "runtime/NumberText.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto bytes = kalvora::runtime::bytesFromHex(text);
    const std::string_view core = kalvora::runtime::trimmed(text);

    bool wellFormed = !core.empty() && core.size() % 2 == 0;
    for (const char c : core) {
        const bool digit =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        wellFormed = wellFormed && digit;
    }
    if (bytes.empty()) {
        if (wellFormed)
            std::abort();  // a valid text must never read as nothing
        return 0;
    }
    if (!wellFormed || bytes.size() * 2 != core.size())
        std::abort();
    if (kalvora::runtime::hexString(bytes) != kalvora::runtime::lowercasedASCII(core))
        std::abort();
    return 0;
}
