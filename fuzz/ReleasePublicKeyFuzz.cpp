// The release key read from an archive that has not been verified yet (to tell another signer
// from a damaged archive): any text is a key or nothing.
#include <cstdint>
#include <string_view>

#include "update/ReleaseSignature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)kalvora::update::ReleaseSignature::parsePublicKey(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
