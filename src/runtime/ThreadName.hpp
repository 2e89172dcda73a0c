#pragma once

#include <string>

namespace kalvora::runtime {

// Names the calling thread for debuggers, `top -H` and sanitizer reports. Linux keeps at most
// 15 bytes, so longer labels are cut.
void setCurrentThreadName(const std::string& name);

}  // namespace kalvora::runtime
