// A machine's report of itself, as any machine on the classroom network may send it: the reader
// never fails otherwise than by returning nothing, what it reads re-encodes within the size
// limit and reads back equal.
#include <cstdint>
#include <string>

#include "protocol/StudentState.hpp"

using namespace kalvora::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<std::string> text(std::string(reinterpret_cast<const char*>(data), size));
    const auto read = StudentState::decode(text);
    if (!read)
        return 0;
    const auto encoded = read->encoded();
    if (!encoded || encoded->size() > StudentState::maxBytes)
        __builtin_trap();
    const auto again = StudentState::decode(encoded);
    if (!again || !(*again == *read))
        __builtin_trap();
    return 0;
}
