#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvora::runtime {

using Arguments = std::vector<std::string>;

// The process's command line, recorded once by main() (and replaceable by tests). Settings that
// the command line overrides (PIN, TLS switch, launch flags) read it at every use.
void setProcessArguments(int argc, const char* const* argv);
void setProcessArguments(Arguments arguments);
Arguments processArguments();

// Exact match of one argument.
bool hasFlag(const Arguments& arguments, std::string_view flag);
// The argument that follows the first one equal to `flag`, if any.
std::optional<std::string> valueAfter(const Arguments& arguments, std::string_view flag);

}  // namespace kalvora::runtime
