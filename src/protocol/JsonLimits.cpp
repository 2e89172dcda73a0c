/*
 * Bounds JSON control text before it is parsed. A byte scan tracks only string state and bracket
 * depth, and the parse first checks the size and that scan, so oversized or too-deep text is
 * refused before the parser builds anything.
 */
#include "protocol/JsonLimits.hpp"

namespace kalvora::protocol::JsonLimits {

bool nestingWithin(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                // Fails the moment an opener passes the limit: with maxDepth 1, "[[1]]" stops at
                // its second bracket.
                if (++depth > maxDepth)
                    return false;
                break;
            case ']':
            case '}':
                // Unbalanced closers are the parser's business; they cannot make the text deeper.
                if (depth > 0)
                    --depth;
                break;
            default:
                break;
        }
    }
    return true;
}

nlohmann::json parseBounded(std::string_view text, std::size_t maxBytes) {
    if (text.size() > maxBytes || !nestingWithin(text))
        return nlohmann::json::value_t::discarded;
    // With exceptions off, text that is not JSON also comes back as a discarded value.
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace kalvora::protocol::JsonLimits
