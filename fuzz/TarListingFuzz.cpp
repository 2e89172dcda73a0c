// tar's listing of a downloaded (and verified) release archive: names and link targets come from
// the archive. A layout that passes the checks never names anything outside its one folder and
// holds nothing but plain files and folders: no link of any kind.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/ArchiveStager.hpp"

using kalvora::update::ArchiveStager;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto entries = ArchiveStager::parseListing(text);
    if (!entries)
        return 0;
    const auto layout = ArchiveStager::checkEntries(*entries);
    if (!layout.ok())
        return 0;
    const std::string& folder = layout.value().bundleName;
    if (folder.empty() || folder == "." || folder == ".." || folder.find('/') != std::string::npos)
        std::abort();
    for (const auto& e : layout.value().entries) {
        if (e.name.starts_with('/') || (e.type != '-' && e.type != 'd'))
            std::abort();
    }
    return 0;
}
