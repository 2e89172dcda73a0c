/*
 * Converts a RemoteInput's event list to the compact JSON text {"e":[[letter,a,b],...]} and back.
 * Both directions apply the maxEvents and maxBytes caps and the same per-kind bounds through
 * inRange. A single bad event refuses the whole payload; it is never dropped or trimmed on its
 * own.
 */
#include "protocol/RemoteInput.hpp"

#include "protocol/JsonFields.hpp"
#include "protocol/JsonLimits.hpp"

namespace kalvora::protocol {

using namespace json_fields;

namespace {

// Zero is refused as a button or keysym. A kind value outside the three enumerators reaches the
// final false.
bool inRange(const InputEvent& e) {
    switch (e.kind) {
        case InputEvent::Kind::move:
            return e.a <= RemoteInput::maxCoordinate && e.b <= RemoteInput::maxCoordinate;
        case InputEvent::Kind::button:
            return e.a >= 1 && e.a <= RemoteInput::maxButton && e.b <= 1;
        case InputEvent::Kind::key:
            return e.a >= 1 && e.a <= RemoteInput::maxKeysym && e.b <= 1;
    }
    return false;
}

const char* letter(InputEvent::Kind kind) {
    switch (kind) {
        case InputEvent::Kind::move:
            return "m";
        case InputEvent::Kind::button:
            return "b";
        case InputEvent::Kind::key:
            return "k";
    }
    return "";
}

}  // namespace

std::optional<std::string> RemoteInput::encoded() const {
    if (events.size() > maxEvents)
        return std::nullopt;
    json list = json::array();
    for (const auto& e : events) {
        if (!inRange(e))
            return std::nullopt;
        list.push_back(json::array({letter(e.kind), e.a, e.b}));
    }
    // The length is checked only after serializing, because large numbers lengthen the text.
    // decode refuses anything over maxBytes, so this keeps the two sides in step.
    auto text = json{{"e", list}}.dump();
    if (text.size() > maxBytes)
        return std::nullopt;
    return text;
}

std::optional<RemoteInput> RemoteInput::decode(const std::optional<std::string>& payload) {
    if (!payload || payload->size() > maxBytes)
        return std::nullopt;
    const json j = JsonLimits::parseBounded(*payload, maxBytes);
    if (j.is_discarded() || !j.is_object() || !j.contains("e") || !j["e"].is_array() ||
        j["e"].size() > maxEvents)
        return std::nullopt;
    RemoteInput input;
    for (const auto& item : j["e"]) {
        // is_number_unsigned refuses negatives and fractions, so only non-negative integers reach
        // the narrowing below.
        if (!item.is_array() || item.size() != 3 || !item[0].is_string() ||
            !item[1].is_number_unsigned() || !item[2].is_number_unsigned())
            return std::nullopt;
        const auto& kind = item[0].get_ref<const std::string&>();
        InputEvent e;
        if (kind == "m")
            e.kind = InputEvent::Kind::move;
        else if (kind == "b")
            e.kind = InputEvent::Kind::button;
        else if (kind == "k")
            e.kind = InputEvent::Kind::key;
        else
            return std::nullopt;
        const auto a = item[1].get<std::uint64_t>();
        const auto b = item[2].get<std::uint64_t>();
        // This coarse check uses the largest a and b that any kind allows, so the 32-bit casts
        // never truncate. inRange then applies the kind's own limits: ["b",10,1] passes here but
        // fails there.
        if (a > maxKeysym || b > maxCoordinate)
            return std::nullopt;
        e.a = static_cast<std::uint32_t>(a);
        e.b = static_cast<std::uint32_t>(b);
        if (!inRange(e))
            return std::nullopt;
        input.events.push_back(e);
    }
    return input;
}

}  // namespace kalvora::protocol
