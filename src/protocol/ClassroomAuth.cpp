#include "protocol/ClassroomAuth.hpp"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "protocol/CommandMessage.hpp"
#include "runtime/Clocks.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/NumberText.hpp"
#include "runtime/SettingsStore.hpp"
#include "runtime/UniqueFd.hpp"

namespace kalvora::protocol::ClassroomAuth {

using runtime::Bytes;

namespace {

// The PIN is read at every use (every message's tag): the file is read again only when it has
// changed, so a teacher may replace the key without a restart. The last good read is kept while
// the file cannot be read.
PinFileRead readPinFile(const std::string& path) {
    struct Cache {
        std::mutex mutex;
        std::string path;
        struct stat seen {};
        std::optional<std::string> pin;
    };
    static Cache cache;
    std::lock_guard lock(cache.mutex);
    const auto keep = [&](std::string problem) {
        return PinFileRead{cache.path == path ? cache.pin : std::nullopt, std::move(problem)};
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return keep("無法讀取教室 PIN 檔案 " + path + "：" + std::strerror(errno));
    if (cache.path == path && cache.pin && st.st_ino == cache.seen.st_ino && st.st_size == cache.seen.st_size &&
        st.st_mtim.tv_sec == cache.seen.st_mtim.tv_sec && st.st_mtim.tv_nsec == cache.seen.st_mtim.tv_nsec)
        return {cache.pin, std::nullopt};
    PinFileRead read = readPinFileOnce(path);
    if (!read.pin) return keep(read.problem.value_or(std::string()));
    st = read.status;
    if ((st.st_mode & 077) != 0 && (cache.path != path || st.st_ino != cache.seen.st_ino))
        runtime::DiagLog::log("⚠️ 教室 PIN 檔案可被其他使用者讀取（建議 chmod 600）：" + path);
    cache.path = path;
    cache.seen = st;
    cache.pin = read.pin;
    return {cache.pin, std::nullopt};
}

}  // namespace

PinFileRead readPinFileOnce(const std::string& path) {
    PinFileRead read;
    const auto fail = [&](std::string problem) {
        read.problem = std::move(problem);
        return read;
    };
    runtime::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return fail("無法讀取教室 PIN 檔案 " + path + "：" + std::strerror(errno));
    struct stat& st = read.status;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("教室 PIN 檔案不是一般檔案：" + path);
    if (st.st_size > static_cast<off_t>(maxPinFileBytes)) return fail("教室 PIN 檔案過大：" + path);
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    const std::string_view firstLine = runtime::trimmed(std::string_view(text).substr(0, text.find('\n')));
    if (firstLine.empty()) return fail("教室 PIN 檔案是空的：" + path);
    read.pin = std::string(firstLine);
    return read;
}

std::optional<std::string> pinFileProblem(const runtime::Arguments& arguments) {
    const auto path = runtime::valueAfter(arguments, pinFileArgument);
    if (!path) {
        if (runtime::hasFlag(arguments, pinFileArgument)) return std::string(pinFileArgument) + " 需要檔案路徑";
        return std::nullopt;
    }
    return readPinFile(*path).problem;
}

std::optional<std::string> classroomPIN(const runtime::Arguments& arguments, const runtime::SettingsStore& settings) {
    if (const auto value = runtime::valueAfter(arguments, pinArgument)) {
        const std::string_view pin = runtime::trimmed(*value);
        if (!pin.empty()) return std::string(pin);
    }
    if (const auto path = runtime::valueAfter(arguments, pinFileArgument)) {
        if (auto pin = readPinFile(*path).pin) return pin;
    }
    if (const auto stored = settings.string(pinSettingKey)) {
        const std::string_view pin = runtime::trimmed(*stored);
        if (!pin.empty()) return std::string(pin);
    }
    return std::nullopt;
}

std::optional<std::string> classroomPIN() {
    return classroomPIN(runtime::processArguments(), runtime::SettingsStore::standard());
}

bool setClassroomPIN(const std::optional<std::string>& pin, runtime::SettingsStore& settings) {
    const std::string_view value = pin ? runtime::trimmed(*pin) : std::string_view();
    if (value.empty()) return settings.remove(pinSettingKey);
    return settings.setString(pinSettingKey, value);
}

bool setClassroomPIN(const std::optional<std::string>& pin) {
    return setClassroomPIN(pin, runtime::SettingsStore::standard());
}

bool isEnabled() { return classroomPIN().has_value(); }

bool isTLSEnabled(const runtime::Arguments& arguments, const runtime::SettingsStore& settings) {
    if (!classroomPIN(arguments, settings)) return false;
    if (runtime::hasFlag(arguments, enableTLSArgument)) return true;
    if (runtime::hasFlag(arguments, disableTLSArgument)) return false;
    return settings.boolean(tlsSettingKey).value_or(true);
}

bool isTLSEnabled() { return isTLSEnabled(runtime::processArguments(), runtime::SettingsStore::standard()); }

bool setTLSEnabled(bool enabled) { return runtime::SettingsStore::standard().setBool(tlsSettingKey, enabled); }

Bytes derivedKeyData(std::string_view pin) {
    Bytes key(32);
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, keyDerivationContext.data(), keyDerivationContext.size()) == 1 &&
                    EVP_DigestUpdate(ctx, pin.data(), pin.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, key.data(), &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || length != key.size()) return {};
    return key;
}

std::optional<std::int64_t> timeStep(double unixSeconds) {
    if (!std::isfinite(unixSeconds)) return std::nullopt;
    const double step = std::floor(unixSeconds / static_cast<double>(stepSeconds));
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (step < -9223372036854775808.0 || step >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(step);
}

namespace {

// HMAC through the EVP_MAC interface; the algorithm is fetched once per process.
class HmacSha256 {
public:
    static std::optional<std::array<unsigned char, 32>> compute(const Bytes& key, std::string_view data) {
        static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (mac == nullptr || key.empty()) return std::nullopt;
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
        if (ctx == nullptr) return std::nullopt;
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        std::array<unsigned char, 32> out{};
        std::size_t length = 0;
        const bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
                        EVP_MAC_final(ctx, out.data(), &length, out.size()) == 1;
        EVP_MAC_CTX_free(ctx);
        if (!ok || length != out.size()) return std::nullopt;
        return out;
    }
};

std::string base64(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

std::string tagWithKey(const Bytes& key, CommandType type, std::string_view senderID,
                       const std::optional<std::string>& payload, std::int64_t step) {
    std::string canonical;
    canonical.reserve(senderID.size() + (payload ? payload->size() : 0) + 48);
    canonical += rawValue(type);
    canonical += '|';
    canonical += senderID;
    canonical += '|';
    if (payload) canonical += *payload;
    canonical += '|';
    canonical += std::to_string(step);
    const auto digest = HmacSha256::compute(key, canonical);
    if (!digest) return {};
    return base64(digest->data(), digest->size());
}

bool equalInConstantTime(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string computeAuthTag(CommandType type, std::string_view senderID, const std::optional<std::string>& payload,
                           std::int64_t step, std::string_view pin) {
    return tagWithKey(derivedKeyData(pin), type, senderID, payload, step);
}

std::string computeAuthTag(CommandType type, std::string_view senderID, const std::optional<std::string>& payload,
                           double timestampSinceReferenceDate, std::string_view pin) {
    const auto step = timeStep(timestampSinceReferenceDate + runtime::Clocks::referenceDateUnixSeconds);
    if (!step) return {};
    return computeAuthTag(type, senderID, payload, *step, pin);
}

bool verify(const CommandMessage& message, const std::optional<std::string>& pin, double nowUnixSeconds) {
    if (!pin) return true;
    if (!message.authTag || message.authTag->empty()) return false;
    const auto messageStep = timeStep(message.timestamp + runtime::Clocks::referenceDateUnixSeconds);
    const auto nowStep = timeStep(nowUnixSeconds);
    // A step that does not fit cannot be verified and is refused.
    if (!messageStep || !nowStep) return false;
    // The distance is taken in unsigned arithmetic, which cannot overflow for extreme steps.
    const auto m = *messageStep, n = *nowStep;
    const std::uint64_t distance = m > n ? static_cast<std::uint64_t>(m) - static_cast<std::uint64_t>(n)
                                         : static_cast<std::uint64_t>(n) - static_cast<std::uint64_t>(m);
    if (distance > static_cast<std::uint64_t>(maxStepDistance)) return false;
    const Bytes key = derivedKeyData(*pin);
    bool matched = false;
    for (std::int64_t delta = -1; delta <= 1; ++delta) {
        if ((delta < 0 && m == std::numeric_limits<std::int64_t>::min()) ||
            (delta > 0 && m == std::numeric_limits<std::int64_t>::max()))
            continue;
        const std::string expected = tagWithKey(key, message.type, message.senderID, message.payload, m + delta);
        // Every candidate is compared, so the time taken does not tell which step matched.
        matched = equalInConstantTime(expected, *message.authTag) || matched;
    }
    return matched;
}

bool verify(const CommandMessage& message) { return verify(message, classroomPIN(), runtime::Clocks::wallUnixSeconds()); }

bool admit(const CommandMessage& message, const std::optional<std::string>& pin, double nowUnixSeconds) {
    if (!verify(message, pin, nowUnixSeconds)) {
        runtime::DiagLog::log("⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: " + std::string(rawValue(message.type)) +
                              " from=" + message.senderName);
        return false;
    }
    if (!pin && requiresClassroomPIN(message.type)) {
        runtime::DiagLog::log("⚠️ 未設定教室 PIN，已拒絕高風險指令: " + std::string(rawValue(message.type)) +
                              " from=" + message.senderName);
        return false;
    }
    return true;
}

}  // namespace kalvora::protocol::ClassroomAuth
