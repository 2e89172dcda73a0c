#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kalvora::update {

// Releases are signed with Ed25519: the archive file's bytes, as they were downloaded, against a
// detached 64-byte signature (`openssl pkeyutl -sign -rawin`). The public key travels inside
// every installation, so the running console decides which signer it accepts.
namespace ReleaseSignature {

using PublicKey = std::array<unsigned char, 32>;
inline constexpr std::size_t signatureSize = 64;
// Where an installation keeps the key its updates must be signed with, below its folder.
inline constexpr std::string_view keyFileInBundle = "share/kalvora/release-signing-key.pem";

// The Ed25519 public key in a PEM text ("-----BEGIN PUBLIC KEY-----"); nothing for any other
// text or key type.
std::optional<PublicKey> parsePublicKey(std::string_view pem);
// The same from a file; nothing when it is missing or unreadable, or is not a regular file
// (a symbolic link, a FIFO, a device: its last component is not followed).
std::optional<PublicKey> readPublicKey(const std::filesystem::path& pemFile);
// The key an installation (or an unpacked release) trusts: bundle/keyFileInBundle, read without
// following a link anywhere below `bundle` (BundleFile::read). `why` says why there is none.
std::optional<PublicKey> readBundleKey(const std::filesystem::path& bundle,
                                       std::string* why = nullptr);

enum class Verdict { valid, invalid, unreadable };
// Checks `signature` over the whole content of `file`.
Verdict verifyFile(const std::filesystem::path& file, std::span<const unsigned char> signature,
                   const PublicKey& key);

}  // namespace ReleaseSignature

}  // namespace kalvora::update
