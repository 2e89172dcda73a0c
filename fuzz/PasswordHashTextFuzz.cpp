// A stored password hash comes from a settings file anyone with the user's rights can edit.
// Checking a password against any text must fail cleanly, never crash or over-read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/Hex.hpp"
#include "admin/PasswordHasher.hpp"

namespace PasswordHasher = kalvora::admin::PasswordHasher;

namespace {
// Counts up to maxAcceptedIterations are legal but would let one input take seconds; the parser
// is exercised for every input, the derivation only for counts a fuzzer can afford.
constexpr std::uint32_t fuzzIterationLimit = 1000;
constexpr std::string_view password = "classroom-pw";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view stored(reinterpret_cast<const char*>(data), size);
    (void)PasswordHasher::isModernHash(stored);
    const auto parsed = PasswordHasher::parseHash(stored);
    if (parsed) {
        if (parsed->iterations == 0 || parsed->iterations > PasswordHasher::maxAcceptedIterations ||
            parsed->salt.empty() || parsed->key.empty()) {
            std::abort();
        }
        if (parsed->iterations > fuzzIterationLimit)
            return 0;
    }
    const bool matched = PasswordHasher::verify(password, stored);
    if (matched && (!parsed || parsed->key.size() != PasswordHasher::keyLength))
        std::abort();
    // The legacy check reads the same text as a bare hex digest.
    (void)PasswordHasher::verifyLegacySHA256(password, kalvora::runtime::asBytes(stored), stored);
    return 0;
}
