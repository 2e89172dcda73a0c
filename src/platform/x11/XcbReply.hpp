#pragma once

#include <cstdlib>
#include <memory>

namespace kalvora::platform {

// xcb replies are malloc'd and owned by the caller.
template <typename T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
XcbReply<T> xcbReply(T* raw) {
    return XcbReply<T>(raw, &std::free);
}

}  // namespace kalvora::platform
