#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kalvora::update {

// A release newer than (or compared with) the running build.
struct UpdateInfo {
    std::string version;  // the release's tag
    // The release archive to download, or the release page when the release has none.
    std::string url;
    std::string pageURL;
    bool isRelease = true;
    // The archive's size as the release service lists it (the asset's "size"), when it does: the
    // download may not be larger.
    std::optional<std::uint64_t> size;

    bool operator==(const UpdateInfo&) const = default;
};

}  // namespace kalvora::update
