// The release service's JSON answer and the tags in it: whatever it holds, choosing a release
// and comparing versions end in a value, never a crash.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "update/UpdateChecker.hpp"

namespace UC = kalvora::update::UpdateChecker;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto answer = nlohmann::json::parse(text, nullptr, false);
    const kalvora::update::BuildIdentity builds[] = {{"1.0.0", "org.kalvora.teacher"},
                                                     {"1.0.0", "org.kalvora.teacher.alpha"}};
    for (const auto& build : builds) {
        for (const auto channel : {std::optional<UC::Channel>(), std::optional(UC::Channel::stable),
                                   std::optional(UC::Channel::preview)}) {
            const auto info =
                UC::selectRelease(UC::query(channel, build), answer, build, "https://x/o/r");
            if (info && (!info->isRelease || info->url.empty() || info->size == 0u))
                std::abort();
        }
    }
    // Version comparison is a strict order on the runs of digits.
    const auto half = text.size() / 2;
    const std::string_view a = text.substr(0, half), b = text.substr(half);
    if (UC::isOlder(a, b) && UC::isOlder(b, a))
        std::abort();
    if (UC::isOlder(a, a))
        std::abort();
    // A stable version is one the stable channel takes, and it is only numbers and dots.
    const UC::ReleaseQuery latest{"releases/latest", false, false};
    if (UC::isStableVersion(text) != UC::fitsQuery(text, latest))
        std::abort();
    if (UC::isStableVersion(text) &&
        UC::normalize(text).find_first_not_of("0123456789.") != std::string::npos)
        std::abort();
    (void)UC::normalize(text);
    (void)UC::isArchiveURL(text);
    return 0;
}
