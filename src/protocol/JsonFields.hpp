#pragma once

// Strict readers of JSON fields for the protocol's payloads: a field of the wrong JSON type, an
// integer out of its range or a missing required field makes the whole document unreadable.
// Absent and null optional fields both read as nothing. Internal to the protocol library.

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

namespace kalvora::protocol::json_fields {

using nlohmann::json;

inline const json* field(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

inline bool isAbsent(const json* value) { return value == nullptr || value->is_null(); }

inline std::optional<std::string> asString(const json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

inline std::optional<bool> asBool(const json& value) {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
}

inline std::optional<double> asDouble(const json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

// Integers may be written as JSON integers or as whole-valued numbers (1.0); both must fit Int.
template <typename Int>
std::optional<Int> asInteger(const json& value) {
    static_assert(std::is_integral_v<Int>);
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
        return static_cast<Int>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<Int>) {
            if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
                return std::nullopt;
        } else {
            if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
                v > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
                return std::nullopt;
        }
        return static_cast<Int>(v);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
        // Bounds compared in double: the largest 64-bit values are not exactly representable, so
        // stay strictly inside them.
        if (d < static_cast<double>(std::numeric_limits<Int>::min()) ||
            d >= static_cast<double>(std::numeric_limits<Int>::max()))
            return std::nullopt;
        return static_cast<Int>(d);
    }
    return std::nullopt;
}

// Reads a required field with `reader`; false when absent or unreadable.
template <typename T, typename Reader>
bool required(const json& object, const char* key, T& out, Reader reader) {
    const json* v = field(object, key);
    if (v == nullptr) return false;
    auto read = reader(*v);
    if (!read) return false;
    out = std::move(*read);
    return true;
}

// Reads an optional field; absent or null leaves `out` empty, a present wrong type fails.
template <typename T, typename Reader>
bool optional(const json& object, const char* key, std::optional<T>& out, Reader reader) {
    const json* v = field(object, key);
    if (isAbsent(v)) {
        out.reset();
        return true;
    }
    auto read = reader(*v);
    if (!read) return false;
    out = std::move(*read);
    return true;
}

// Compact JSON text of a document; nothing when it holds text that is not valid UTF-8.
inline std::optional<std::string> dumpCompact(const json& document) {
    try {
        return document.dump();
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

}  // namespace kalvora::protocol::json_fields
