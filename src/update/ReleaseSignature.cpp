/*
 * Checks release files against Ed25519 signatures. Public keys come from PEM text, from a file, or
 * from a console folder through BundleFile::read, and are reduced to their raw bytes. verifyFile
 * maps the file read-only and checks a detached signature over its whole content in one OpenSSL
 * call.
 */
#include "update/ReleaseSignature.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <memory>

#include "runtime/UniqueFd.hpp"
#include "update/BundleFile.hpp"

namespace kalvora::update::ReleaseSignature {

namespace {

// Caps key files read from disk and PEM text passed in directly. It also keeps the length cast to
// int for BIO_new_mem_buf small.
constexpr std::size_t maxKeyFileBytes = 64 * 1024;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// A read-only view of a whole file; unmapped with the object.
class MappedFile {
  public:
    // A missing file, a failed fstat, or anything but a regular file leaves ok() false.
    explicit MappedFile(const std::filesystem::path& file) {
        runtime::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return;
        size_ = static_cast<std::size_t>(st.st_size);
        // mmap refuses a zero length, so an empty file is accepted without a mapping, and data()
        // then points at a static byte instead of null.
        if (size_ == 0) {
            ok_ = true;
            return;
        }
        void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (data == MAP_FAILED)
            return;
        data_ = data;
        ok_ = true;
    }
    ~MappedFile() {
        if (data_ != nullptr)
            ::munmap(data_, size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool ok() const { return ok_; }
    const unsigned char* data() const {
        static const unsigned char empty = 0;
        return data_ != nullptr ? static_cast<const unsigned char*>(data_) : &empty;
    }
    std::size_t size() const { return size_; }

  private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
    bool ok_ = false;
};

}  // namespace

std::optional<PublicKey> parsePublicKey(std::string_view pem) {
    if (pem.size() > maxKeyFileBytes)
        return std::nullopt;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return std::nullopt;
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    // Any key type other than Ed25519 is refused, even when the PEM itself parses.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return std::nullopt;
    PublicKey raw{};
    std::size_t length = raw.size();
    // The raw key must fill PublicKey exactly; a shorter result is refused.
    if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) != 1 || length != raw.size())
        return std::nullopt;
    return raw;
}

std::optional<PublicKey> readPublicKey(const std::filesystem::path& pemFile) {
    // A bare file name is read from the current folder. The folder part is taken as given, and
    // only the file itself must not be a link.
    const auto folder = pemFile.has_parent_path() ? pemFile.parent_path() : ".";
    const auto pem = BundleFile::read(folder, pemFile.filename().string(), maxKeyFileBytes);
    return pem ? parsePublicKey(*pem) : std::nullopt;
}

std::optional<PublicKey> readBundleKey(const std::filesystem::path& bundle, std::string* why) {
    const auto pem = BundleFile::read(bundle, keyFileInBundle, maxKeyFileBytes, why);
    if (!pem)
        return std::nullopt;
    auto key = parsePublicKey(*pem);
    // After a read failure, why keeps the reason BundleFile::read gave; only a file that was read
    // but did not parse gets this text.
    if (!key && why != nullptr)
        *why = "不是 Ed25519 公鑰";
    return key;
}

Verdict verifyFile(const std::filesystem::path& file, std::span<const unsigned char> signature,
                   const PublicKey& key) {
    MappedFile content(file);
    // The file is checked before the signature length, so an unreadable file reports unreadable
    // even with a malformed signature. unreadable also covers OpenSSL failing to set up; invalid
    // means only a wrong length or a failed check.
    if (!content.ok())
        return Verdict::unreadable;
    if (signature.size() != signatureSize)
        return Verdict::invalid;
    std::unique_ptr<EVP_PKEY, KeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    std::unique_ptr<EVP_MD_CTX, MdContextFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx)
        return Verdict::unreadable;
    // Ed25519 signs the message itself, not a digest of it: one call over the mapped file.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return Verdict::unreadable;
    // OpenSSL's Ed25519 takes no digest, hence the null one above, and offers only this one-shot
    // call. The whole file must therefore be in a single buffer, which is why it is mapped.
    const int ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), content.data(),
                                    content.size());
    return ok == 1 ? Verdict::valid : Verdict::invalid;
}

}  // namespace kalvora::update::ReleaseSignature
