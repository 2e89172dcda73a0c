#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/Bytes.hpp"

namespace kalvora::protocol {

// The console's own Ed25519 key pair. Every student holds the classroom PIN, so its tag cannot
// tell the teacher from a student; a signature made with this key can. The private key stays in
// one owner-only file beside the settings; students are given only the public key (or learn it
// on first contact) and check the signature every teacher message carries.
class TeacherIdentity {
  public:
    static constexpr std::size_t publicKeyBytes = 32;
    static constexpr std::size_t signatureBytes = 64;
    static constexpr std::string_view fileName = "teacher-identity.pem";

    struct Loaded;
    ~TeacherIdentity();
    TeacherIdentity(TeacherIdentity&&) noexcept;
    TeacherIdentity& operator=(TeacherIdentity&&) noexcept;

    // A fresh key pair from the system's secure random source; nothing if that source fails.
    static std::optional<TeacherIdentity> generate();
    // Reads the key file, or creates it (0600, written atomically, never through a link) when
    // there is none. A file that exists but is not a readable Ed25519 key is left in place and
    // reported: replacing it would silently change the identity every student trusts.
    static Loaded loadOrCreate(const std::filesystem::path& file);
    // $XDG_CONFIG_HOME/kalvora/teacher-identity.pem.
    static std::filesystem::path standardFile();

    // The 32 raw public key bytes.
    const runtime::Bytes& publicKey() const { return publicKey_; }
    // Base64 of the raw public key: the form `--teacher-key` takes.
    std::string publicKeyText() const;
    // The fingerprint a teacher reads out to compare with a student machine.
    std::string fingerprint() const;

    // The 64-byte Ed25519 signature of `data`; empty if signing fails.
    runtime::Bytes sign(runtime::ByteView data) const;

  private:
    struct Key;
    explicit TeacherIdentity(std::unique_ptr<Key> key, runtime::Bytes publicKey);
    std::unique_ptr<Key> key_;
    runtime::Bytes publicKey_;
};

struct TeacherIdentity::Loaded {
    std::optional<TeacherIdentity> identity;
    bool created = false;
    std::string problem;  // why there is no identity
};

namespace TeacherKey {
// SHA-256 of the raw public key, upper-case hex in groups of four: "3F2A 9C01 …" (16 groups).
std::string fingerprint(runtime::ByteView publicKey);
// Reads a teacher key as given on a command line or in the settings: base64 of the 32 raw bytes
// (what the console shows). Nothing for anything else.
std::optional<runtime::Bytes> parse(std::string_view text);
bool verify(runtime::ByteView publicKey, runtime::ByteView data, runtime::ByteView signature);

std::string base64(runtime::ByteView data);
std::optional<runtime::Bytes> fromBase64(std::string_view text);
}  // namespace TeacherKey

}  // namespace kalvora::protocol
