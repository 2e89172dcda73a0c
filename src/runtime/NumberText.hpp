#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kalvora::runtime {

// The shortest decimal text that reads back to the same double, always with a fractional part
// ("2.0", "0.5", "16.0"); exponent forms are kept as the shortest form writes them ("1e+20").
std::string shortestDoubleText(double value);

// Whole-text parse of a decimal double (blanks around it allowed); nothing for anything else.
std::optional<double> parseDouble(std::string_view text);
// Whole-text parse of a decimal integer within [low, high] (no blanks, no "+"), as command-line
// options are read; nothing for anything else.
std::optional<long> parseInteger(std::string_view text, long low, long high);

// Trims white space and line breaks at both ends (ASCII white space and the Unicode line and
// paragraph separators and NBSP, as user-typed PINs and payloads may carry them).
std::string_view trimmed(std::string_view text);
std::string lowercasedASCII(std::string_view text);

}  // namespace kalvora::runtime
