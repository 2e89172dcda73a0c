// A machine's screen pictures (KVSC) reach the console from any machine of the class, and the
// watch request and the teacher's remote input reach every machine: the readers return nothing
// or what rewrites exactly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/RemoteInput.hpp"
#include "protocol/ScreenWatch.hpp"

using namespace kalvora::protocol;
using kalvora::runtime::ByteView;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    if (const auto packet = StudentScreenPacket::unpack(input)) {
        if (size > StudentScreenPacket::maxBytes(packet->kind) || packet->width <= 0 ||
            packet->height <= 0)
            __builtin_trap();
        // Every byte of the format is meaningful, so an accepted message is rewritten exactly.
        const auto repacked = StudentScreenPacket::pack(packet->kind, packet->seq, packet->captureUs,
                                                        packet->width, packet->height, packet->kvhv);
        if (!repacked || repacked->size() != size ||
            !std::equal(repacked->begin(), repacked->end(), input.begin()))
            __builtin_trap();
        if (StudentScreenPacket::carriesKeyframe(input) != packet->isKeyframe())
            __builtin_trap();
    }
    const std::optional<std::string> text(std::string(reinterpret_cast<const char*>(data), size));
    if (const auto request = ScreenWatchRequest::decode(text)) {
        const auto again = ScreenWatchRequest::decode(request->encoded());
        if (!again || !(*again == *request))
            __builtin_trap();
    }
    if (const auto remote = RemoteInput::decode(text)) {
        if (remote->events.size() > RemoteInput::maxEvents)
            __builtin_trap();
        const auto again = RemoteInput::decode(remote->encoded());
        if (!again || !(*again == *remote))
            __builtin_trap();
    }
    return 0;
}
