/*
 * Builds and checks the payloads of the classroom tools: timed-lock durations, class messages,
 * command results and web addresses. The decoders parse through JsonLimits::parseBounded, look
 * fields up with field, and return nothing for any shape they do not expect. The text checks
 * return the first problem found as a line for the teacher, or nothing. messageProblem walks a
 * text one code point at a time through nextCodePoint and isControl, and ClassMessage::decode
 * applies it to every text it receives.
 */
#include "protocol/ClassroomTools.hpp"

#include <algorithm>
#include <cctype>

#include "protocol/JsonFields.hpp"
#include "protocol/JsonLimits.hpp"

namespace kalvora::protocol {

using namespace json_fields;

std::string timedLockPayload(int seconds) {
    return json{{"seconds", seconds}}.dump();
}

// A missing payload, malformed JSON, a non-integer, or a value outside 1 to maxTimedLockMinutes ×
// 60 (10800) seconds all give nothing. The caller reads nothing as a lock held until the teacher
// unlocks.
std::optional<int> timedLockSeconds(const std::optional<std::string>& payload) {
    if (!payload)
        return std::nullopt;
    const json j = JsonLimits::parseBounded(*payload);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    const json* seconds = field(j, "seconds");
    const auto value = seconds ? asInteger<int>(*seconds) : std::nullopt;
    if (!value || *value <= 0 || *value > maxTimedLockMinutes * 60)
        return std::nullopt;
    return value;
}

namespace {

// Decodes one UTF-8 sequence at `i`; nothing when it is not well formed (overlong forms and
// surrogates included).
std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    int length = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07;
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the text is refused before any continuation byte past the
    // end is read.
    if (i + length > text.size())
        return std::nullopt;
    for (int k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return std::nullopt;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // These are the smallest code points each length may encode, and anything below them is an
    // overlong form. For example, C0 80 decodes to 0, which is below 0x80, so it is refused. The
    // index i moves only when a code point is accepted.
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    i += length;
    return cp;
}

// Covers the C0 controls, DEL, the C1 range, the line and paragraph separators, and the
// bidirectional embeddings, overrides and isolates.
bool isControl(char32_t cp) {
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

// Problems are reported in the order the scan meets them. A bad sequence or control character
// early in a text is reported even when the text is also too long.
std::optional<std::string> messageProblem(std::string_view text) {
    std::size_t characters = 0;
    bool visible = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto cp = nextCodePoint(text, i);
        if (!cp)
            return "訊息含有無法辨識的文字編碼";
        // Line breaks and tabs shape a message; every other control character (and the
        // direction overrides that reorder what is shown) could disguise it.
        if (*cp != '\n' && *cp != '\t' && isControl(*cp))
            return "訊息含有控制字元";
        // Counts code points, not bytes: 500 CJK characters take 1500 bytes and still pass.
        if (++characters > ClassMessage::maxCharacters)
            return "訊息超過 " + std::to_string(ClassMessage::maxCharacters) + " 個字";
        // Spaces, line breaks, tabs and the ideographic space U+3000 do not count as visible, so a
        // text made only of these is refused as empty.
        if (*cp != ' ' && *cp != '\n' && *cp != '\t' && *cp != 0x3000)
            visible = true;
    }
    if (!visible)
        return "訊息是空的";
    return std::nullopt;
}

std::string ClassMessage::encoded() const {
    // Never throws: a text that is not UTF-8 (which no check lets through) is written with
    // replacement characters rather than not at all.
    return json{{"from", from}, {"text", text}}.dump(-1, ' ', false,
                                                    json::error_handler_t::replace);
}

std::optional<ClassMessage> ClassMessage::decode(std::string_view payload) {
    const json j = JsonLimits::parseBounded(payload);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    const json* from = field(j, "from");
    const json* text = field(j, "text");
    if (!from || !text || !from->is_string() || !text->is_string())
        return std::nullopt;
    ClassMessage message{from->get<std::string>(), text->get<std::string>()};
    // The sender name is bounded in bytes, while the text is bounded in characters through
    // messageProblem.
    if (message.from.size() > maxFromBytes || messageProblem(message.text))
        return std::nullopt;
    return message;
}

std::string CommandResult::encoded() const {
    return json{{"command", std::string(rawValue(command))}, {"ok", ok}, {"text", text}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
}

std::optional<CommandResult> CommandResult::decode(std::string_view payload) {
    const json j = JsonLimits::parseBounded(payload);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    const json* command = field(j, "command");
    const json* ok = field(j, "ok");
    const json* text = field(j, "text");
    // Here the text bound is in bytes, unlike a class message's character bound.
    if (!command || !ok || !text || !command->is_string() || !ok->is_boolean() ||
        !text->is_string() || text->get_ref<const std::string&>().size() > maxTextBytes)
        return std::nullopt;
    // A command name this reader does not know makes the whole result unreadable, rather than
    // letting it be read as some other type.
    const auto type = commandTypeFromRaw(command->get<std::string>());
    if (!type)
        return std::nullopt;
    return CommandResult{*type, ok->get<bool>(), text->get<std::string>()};
}

std::optional<std::string> webAddressProblem(std::string_view address) {
    if (address.empty())
        return "網址是空的";
    if (address.size() > maxWebAddressBytes)
        return "網址太長（上限 " + std::to_string(maxWebAddressBytes) + " 個字元）";
    std::string lower(address.substr(0, std::min<std::size_t>(address.size(), 8)));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t rest = 0;
    if (lower.starts_with("http://"))
        rest = 7;
    else if (lower.starts_with("https://"))
        rest = 8;
    else
        return "只能開啟 http 或 https 網址";
    // What RFC 3986 lets an address hold, and '%' for what was encoded.
    static constexpr std::string_view allowed =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";
    // This check runs on the whole address before it is split, so every later step sees only ASCII
    // characters from this set.
    if (address.find_first_not_of(allowed) != std::string_view::npos)
        return "網址含有空白、控制字元或不允許的字元";
    const std::string_view tail = address.substr(rest);
    const std::string_view authority = tail.substr(0, tail.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos)
        return "網址不可在主機名稱前帶帳號或密碼";
    std::string_view host = authority;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        // A close bracket at position 1 means "[]", brackets with nothing inside them.
        if (close == std::string_view::npos || close == 1)
            return "網址沒有主機名稱";
        const std::string_view after = host.substr(close + 1);
        if (!after.empty() && !after.starts_with(':'))
            return "網址的主機名稱不正確";
        host = host.substr(1, close - 1);
        if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
            return "網址的主機名稱不正確";
    } else {
        // For example, "example.com:8080" keeps port "8080" and host "example.com". A colon with
        // no digits, more than five digits, or a value above 65535 is refused. The length check
        // before stoi keeps the number well within int.
        if (const auto colon = host.find(':'); colon != std::string_view::npos) {
            const std::string_view port = host.substr(colon + 1);
            if (port.empty() || port.size() > 5 ||
                port.find_first_not_of("0123456789") != std::string_view::npos ||
                std::stoi(std::string(port)) > 65535)
                return "網址的連接埠不正確";
            host = host.substr(0, colon);
        }
        if (host.empty())
            return "網址沒有主機名稱";
        if (host.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-.") !=
                std::string_view::npos ||
            host.starts_with('.') || host.starts_with('-'))
            return "網址的主機名稱不正確";
    }
    return std::nullopt;
}

}  // namespace kalvora::protocol
