/*
 * Loads or creates the console's signing identity and installs it, or no signer, as the
 * process-wide signer. It keeps a copy of the outcome under a mutex, so summary and lines can read
 * it from any thread.
 */
#include "app/ConsoleIdentity.hpp"

#include <memory>
#include <mutex>

#include "protocol/TeacherIdentity.hpp"
#include "protocol/TeacherSignature.hpp"
#include "runtime/DiagLog.hpp"

namespace kalvora::app::ConsoleIdentity {

namespace {

std::mutex mutex;
Summary notLoaded() {
    Summary s;
    s.problem = "教師身分尚未載入";
    return s;
}
// Until start runs, summary reports no identity, with a 'not loaded' problem.
Summary current = notLoaded();

}  // namespace

Summary start(const std::filesystem::path& file) {
    auto loaded = protocol::TeacherIdentity::loadOrCreate(file);
    Summary next;
    if (loaded.identity) {
        next.available = true;
        next.fingerprint = loaded.identity->fingerprint();
        next.publicKeyText = loaded.identity->publicKeyText();
        runtime::DiagLog::log(
            std::string(loaded.created ? "🔑 已建立教師身分金鑰，指紋 " : "🔑 教師身分指紋 ") +
            next.fingerprint);
        protocol::TeacherSignature::installProcessSigner(
            std::make_shared<const protocol::TeacherIdentity>(std::move(*loaded.identity)));
    } else {
        next.problem = loaded.problem;
        runtime::DiagLog::log("⚠️ " + loaded.problem + "；控制指令將不附教師簽章");
        protocol::TeacherSignature::installProcessSigner(nullptr);
    }
    // The signer is installed before the summary is published, so a reader never sees a summary
    // ahead of the signer it describes.
    std::lock_guard lock(mutex);
    current = next;
    return next;
}

Summary start() {
    return start(protocol::TeacherIdentity::standardFile());
}

Summary summary() {
    std::lock_guard lock(mutex);
    return current;
}

std::vector<std::string> lines() {
    const auto s = summary();
    if (!s.available)
        return {"教師身分: 無（" + s.problem + "）"};
    return {"教師身分指紋: " + s.fingerprint, "教師公鑰（--teacher-key）: " + s.publicKeyText};
}

}  // namespace kalvora::app::ConsoleIdentity
