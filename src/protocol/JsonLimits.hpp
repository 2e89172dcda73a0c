#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace kalvora::protocol::JsonLimits {

// Every control message is a flat object whose payload, when it is JSON, nests a few levels at
// most (a relay assignment: object, target list, target). Deeper text is not from a node of
// this system, and the parser would build it all before anyone could look at the tag.
inline constexpr int maxNestingDepth = 8;
// The largest legitimate control message, a relay assignment for a full class, is a few kB.
// The link's 16 MiB limit is for media; a control message this size is refused unread.
inline constexpr std::size_t maxControlMessageBytes = 64 * 1024;

// Whether the JSON text's arrays and objects nest at most `maxDepth` deep. A scan of the bytes
// that allocates nothing and stops at the first level too deep; brackets inside strings do not
// count. Says nothing about whether the text is otherwise valid JSON.
bool nestingWithin(std::string_view text, int maxDepth = maxNestingDepth);

// The parsed document, or a discarded value when the text is longer than `maxBytes`, nests
// deeper than maxNestingDepth or is not JSON. Never throws.
nlohmann::json parseBounded(std::string_view text, std::size_t maxBytes = maxControlMessageBytes);

}  // namespace kalvora::protocol::JsonLimits
