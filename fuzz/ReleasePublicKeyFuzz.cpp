// The release key as a PEM text: the installation's own file, and the one inside a release whose
// signature has been verified (nothing is read from an unverified archive any more). Any text is
// a key or nothing.
#include <cstdint>
#include <string_view>

#include "update/ReleaseSignature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)kalvora::update::ReleaseSignature::parsePublicKey(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
