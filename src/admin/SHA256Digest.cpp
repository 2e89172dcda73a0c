/*
 * Computes a SHA-256 digest of a whole buffer with OpenSSL's one-shot EVP_Digest.
 */
#include "admin/SHA256Digest.hpp"

#include <openssl/evp.h>

namespace kalvora::admin::SHA256Digest {

runtime::Bytes hash(runtime::ByteView data) {
    runtime::Bytes out(digestLength);
    unsigned int length = 0;
    // Any failure or an unexpected length yields an empty buffer, never a partial digest.
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digestLength) {
        return {};
    }
    return out;
}

}  // namespace kalvora::admin::SHA256Digest
