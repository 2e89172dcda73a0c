/*
 * Holds the console's Ed25519 key through OpenSSL and provides the helpers students use to read
 * and check teacher keys. loadOrCreate is the usual entry. It reads an existing PEM key file,
 * refusing links, non-regular files, oversized files and non-Ed25519 keys. Otherwise it generates
 * a key and publishes it by writing a private temporary file and hard-linking it to the final
 * name. A TeacherIdentity owns the private key through the opaque Key and keeps the raw public key
 * beside it for publicKeyText and fingerprint. The TeacherKey functions need only raw public key
 * bytes, so a student can parse, fingerprint and verify without any private key.
 */
#include "protocol/TeacherIdentity.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "runtime/Hex.hpp"
#include "runtime/Paths.hpp"

namespace kalvora::protocol {

namespace fs = std::filesystem;

namespace {

// These deleters let unique_ptr free OpenSSL objects on every return path, including the many
// early returns in loadOrCreate.
struct PKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// A key file is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t maxKeyFileBytes = 16 * 1024;

// Copies out the 32 raw public key bytes; a key reporting any other length yields nothing.
std::optional<runtime::Bytes> rawPublicKey(EVP_PKEY* key) {
    runtime::Bytes out(TeacherIdentity::publicKeyBytes);
    std::size_t size = out.size();
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &size) != 1 || size != out.size())
        return std::nullopt;
    return out;
}

// Reads errno as it is at the call, so it must come right after the failing system call, before
// anything else can change errno.
std::string errnoText() {
    return std::strerror(errno);
}

}  // namespace

// Defined only here, so the header carries no OpenSSL types; the destructor and moves below are
// defaulted in this file, where Key is complete.
struct TeacherIdentity::Key {
    PKey pkey;
};

TeacherIdentity::TeacherIdentity(std::unique_ptr<Key> key, runtime::Bytes publicKey)
    : key_(std::move(key)), publicKey_(std::move(publicKey)) {}
TeacherIdentity::~TeacherIdentity() = default;
TeacherIdentity::TeacherIdentity(TeacherIdentity&&) noexcept = default;
TeacherIdentity& TeacherIdentity::operator=(TeacherIdentity&&) noexcept = default;

std::optional<TeacherIdentity> TeacherIdentity::generate() {
    // A key generation failure returns nothing rather than an identity without a key.
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!raw)
        return std::nullopt;
    PKey key(raw);
    auto pub = rawPublicKey(key.get());
    if (!pub)
        return std::nullopt;
    return TeacherIdentity(std::make_unique<Key>(Key{std::move(key)}), std::move(*pub));
}

fs::path TeacherIdentity::standardFile() {
    return runtime::Paths::configDir() / std::string(fileName);
}

TeacherIdentity::Loaded TeacherIdentity::loadOrCreate(const fs::path& file) {
    Loaded result;
    std::error_code ec;
    // symlink_status does not follow a link, so a link at the path counts as existing but not a
    // regular file and is reported, never read or replaced.
    const auto status = fs::symlink_status(file, ec);
    if (!ec && fs::exists(status)) {
        if (!fs::is_regular_file(status)) {
            result.problem = "教師身分檔不是一般檔案: " + file.string();
            return result;
        }
        // O_NOFOLLOW also refuses a link swapped in between the check above and this open.
        const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            result.problem = "無法讀取教師身分檔 " + file.string() + ": " + errnoText();
            return result;
        }
        std::string text;
        std::array<char, 4096> buffer{};
        ssize_t n = 0;
        // Reading stops once more than maxKeyFileBytes have been gathered, so at most one buffer
        // beyond the limit is held before the size check rejects the file.
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0 && text.size() <= maxKeyFileBytes)
            text.append(buffer.data(), static_cast<std::size_t>(n));
        ::close(fd);
        if (text.size() > maxKeyFileBytes) {
            result.problem = "教師身分檔過大: " + file.string();
            return result;
        }
        // The key is parsed from the in-memory copy with no passphrase callback, so the file is
        // read only through the descriptor opened above.
        Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
        PKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
            result.problem = "教師身分檔不是 Ed25519 私鑰: " + file.string();
            return result;
        }
        auto pub = rawPublicKey(key.get());
        if (!pub) {
            result.problem = "教師身分檔的公鑰無法讀取: " + file.string();
            return result;
        }
        result.identity =
            TeacherIdentity(std::make_unique<Key>(Key{std::move(key)}), std::move(*pub));
        return result;
    }

    // No file exists yet: a new key is serialised to unencrypted PEM in memory before anything
    // touches the disk.
    auto fresh = generate();
    if (!fresh) {
        result.problem = "無法產生教師身分金鑰";
        return result;
    }
    Bio out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PrivateKey(out.get(), fresh->key_->pkey.get(), nullptr, nullptr, 0,
                                         nullptr, nullptr) != 1) {
        result.problem = "無法寫出教師身分金鑰";
        return result;
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    runtime::Paths::ensurePrivateDirectory(file.parent_path());
    // The temporary name is the target plus the process ID and 16 hex digits from 8 random bytes,
    // so concurrent starts do not collide on it; O_EXCL with mode 0600 makes it a new, owner-only
    // file.
    std::array<std::uint8_t, 8> suffix{};
    RAND_bytes(suffix.data(), static_cast<int>(suffix.size()));
    fs::path temp = file;
    temp += ".tmp-" + std::to_string(::getpid()) + "-" +
            runtime::hexString(runtime::ByteView(suffix.data(), suffix.size()));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        result.problem = "無法建立教師身分檔: " + errnoText();
        return result;
    }
    bool ok = true;
    long done = 0;
    // Loops over partial writes and retries a write interrupted by a signal; a zero or other
    // negative result ends the loop as a failure.
    while (ok && done < size) {
        const ssize_t n = ::write(fd, data + done, static_cast<std::size_t>(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += n;
    }
    // fsync comes before linking, so the final name never points at a key that is not yet on disk.
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    // Never over an identity another start created meanwhile: link() fails when the name exists.
    ok = ok && ::link(temp.c_str(), file.c_str()) == 0;
    // errno is captured before remove, which can change it; the temporary name is removed whether
    // or not the link succeeded, leaving the key only under its final name.
    const std::string failure = ok ? std::string() : errnoText();
    fs::remove(temp, ec);
    if (!ok) {
        // Another start won the race: its key is loaded instead, so both processes end up with the
        // same identity.
        if (fs::exists(file, ec))
            return loadOrCreate(file);
        result.problem = "無法寫入教師身分檔 " + file.string() + ": " + failure;
        return result;
    }
    result.identity = std::move(fresh);
    result.created = true;
    return result;
}

std::string TeacherIdentity::publicKeyText() const {
    return TeacherKey::base64(publicKey_);
}

std::string TeacherIdentity::fingerprint() const {
    return TeacherKey::fingerprint(publicKey_);
}

// Ed25519 signs in one pass with no separate digest, hence the null digest in EVP_DigestSignInit.
// Any failure, or a signature of unexpected length, gives an empty result that callers test for.
runtime::Bytes TeacherIdentity::sign(runtime::ByteView data) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    runtime::Bytes signature(signatureBytes);
    std::size_t size = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &size, data.data(), data.size()) != 1 ||
        size != signatureBytes)
        return {};
    return signature;
}

namespace TeacherKey {

std::string fingerprint(runtime::ByteView publicKey) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(publicKey.data(), publicKey.size(), digest.data(), &size, EVP_sha256(),
                   nullptr) != 1)
        return {};
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // A SHA-256 digest is 32 bytes, 64 hex digits; a space goes before every even byte index after
    // the first, giving 16 groups of four digits and 15 spaces. A digest failure returns an empty
    // string.
    for (unsigned int i = 0; i < size; ++i) {
        if (i > 0 && i % 2 == 0)
            out += ' ';
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 0xF];
    }
    return out;
}

std::string base64(runtime::ByteView data) {
    // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a terminating NUL: 32 key bytes
    // need 44 characters, so 45 are reserved and the string is cut back to the 44 written.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                        static_cast<int>(data.size()));
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

std::optional<runtime::Bytes> fromBase64(std::string_view text) {
    // Only unwrapped, padded base64 is accepted: a length that is a multiple of 4 and at most 4096
    // characters.
    if (text.empty() || text.size() % 4 != 0 || text.size() > 4096)
        return std::nullopt;
    runtime::Bytes out(text.size() / 4 * 3);
    const int written =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    if (written < 0)
        return std::nullopt;
    // A 44-character key ending in one '=' decodes to 33 bytes and is trimmed to 32; an
    // 88-character signature ending in "==" gives 66 and is trimmed to 64.
    std::size_t size = static_cast<std::size_t>(written);
    // EVP_DecodeBlock counts padding as zero bytes.
    if (text.ends_with("=="))
        size -= 2;
    else if (text.ends_with("="))
        size -= 1;
    out.resize(size);
    return out;
}

std::optional<runtime::Bytes> parse(std::string_view text) {
    // Surrounding whitespace, such as the newline of a settings line or pasted text, is dropped
    // before decoding.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    auto bytes = fromBase64(text);
    if (!bytes || bytes->size() != TeacherIdentity::publicKeyBytes)
        return std::nullopt;
    // The bytes are also loaded as an Ed25519 public key, so a key OpenSSL refuses is rejected
    // here rather than at verification; only the bytes are returned.
    PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes->data(), bytes->size()));
    if (!key)
        return std::nullopt;
    return bytes;
}

bool verify(runtime::ByteView publicKey, runtime::ByteView data, runtime::ByteView signature) {
    // Wrong sizes are refused before any OpenSSL call; every later failure, a non-matching
    // signature included, also gives false.
    if (publicKey.size() != TeacherIdentity::publicKeyBytes ||
        signature.size() != TeacherIdentity::signatureBytes)
        return false;
    PKey key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    return key && ctx &&
           EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(),
                            data.size()) == 1;
}

}  // namespace TeacherKey

}  // namespace kalvora::protocol
