/*
 * Reports the running build's version, bundle identifier and commit, all taken from macros set at
 * configure time; an empty commit becomes nothing.
 */
#include "update/BuildIdentity.hpp"

namespace kalvora::update {

BuildIdentity BuildIdentity::running() {
    return {localDisplayVersion(), KALVORA_BUNDLE_ID};
}

std::string localDisplayVersion() {
    return KALVORA_DISPLAY_VERSION;
}

std::optional<std::string> localBuildSHA() {
    const std::string sha = KALVORA_BUILD_SHA;
    if (sha.empty())
        return std::nullopt;
    return sha;
}

}  // namespace kalvora::update
