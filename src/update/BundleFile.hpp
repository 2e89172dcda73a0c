#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kalvora::update::BundleFile {

// The content of folder/relative, when that is a regular file of at most maxBytes reached
// without a symbolic link: every folder below `folder` is opened with O_NOFOLLOW, the file is
// looked at (fstatat, no follow) before it is opened, so a device or FIFO is never opened, then
// opened with O_NOFOLLOW | O_NONBLOCK and checked again with fstat on what was opened. `folder`
// itself is taken as given. Otherwise nothing, and `why` (when given) says what was found, for
// the diagnostic log.
std::optional<std::string> read(const std::filesystem::path& folder, std::string_view relative,
                                std::size_t maxBytes, std::string* why = nullptr);

}  // namespace kalvora::update::BundleFile
