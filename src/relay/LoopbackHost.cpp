#include "relay/LoopbackHost.hpp"

#include <string>

#include "runtime/NumberText.hpp"

namespace kalvora::relay {

bool isLoopbackHost(std::optional<std::string_view> host) {
    if (!host)
        return false;
    const std::string text = runtime::lowercasedASCII(runtime::trimmed(*host));
    return text == "127.0.0.1" || text == "localhost" || text == "::1" || text == "[::1]";
}

}  // namespace kalvora::relay
