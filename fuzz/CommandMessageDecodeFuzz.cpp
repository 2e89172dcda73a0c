// Any bytes a peer sends as a control message: decoding never fails otherwise than by refusing,
// and whatever is read encodes back to a message that reads equal.
#include <cstdint>
#include <cstdlib>

#include "protocol/CommandMessage.hpp"
#include "runtime/DiagLog.hpp"

using kalvora::protocol::CommandMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const kalvora::runtime::ByteView input(data, size);
    const auto parsed = CommandMessage::parse(input);
    if (!parsed) return 0;
    (void)parsed->declaredRole();
    (void)parsed->isLoopRejected();
    // Admission under a PIN and without one, at a fixed moment.
    (void)CommandMessage::decode(input, std::string("1234"), 1'740'000'015.0);
    (void)CommandMessage::decode(input, std::nullopt, 1'740'000'015.0);
    if (const auto bytes = parsed->encoded()) {
        const auto again = CommandMessage::parse(*bytes);
        if (!again || !(*again == *parsed)) __builtin_trap();
    }
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refusals write diagnostic lines: keep them out of the user's real log folder.
    setenv("XDG_STATE_HOME", "/tmp/kalvora-fuzz-state", 1);
    return 0;
}
