// Packets on the student service's socket, read by the service from the student's own agent
// (and by the agent from the service): a packet reads as exactly one message or as nothing, and
// what reads re-encodes to a packet that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "student/AgentMessages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kalvora::student::agentwire;
    const std::string_view packet(reinterpret_cast<const char*>(data), size);
    if (const auto agent = decodeAgentMessage(packet)) {
        const auto again = decodeAgentMessage(encode(*agent));
        if (!again || !(*again == *agent))
            std::abort();
    }
    if (const auto service = decodeServiceMessage(packet)) {
        const auto again = decodeServiceMessage(encode(*service));
        if (!again || !(*again == *service))
            std::abort();
    }
    return 0;
}
