/*
 * Turns an UpdateError into the message the console shows. It picks the text by kind and fills in
 * the HTTP status, the detail and the compared version where the kind carries them.
 */
#include "update/UpdateError.hpp"

#include "update/InstalledBundle.hpp"

namespace kalvora::update {

std::string UpdateError::description() const {
    switch (kind) {
        case Kind::downloadFailed:
            // For example, status 404 gives "下載更新檔失敗（HTTP 404）".
            return "下載更新檔失敗（HTTP " + std::to_string(httpStatus) + "）";
        case Kind::invalidAssetType:
            return "此版本未提供自動安裝映像檔，請前往發布頁面下載";
        case Kind::unpackFailed:
            // An empty detail drops the brackets rather than showing empty ones.
            return detail.empty() ? "無法解開更新封存檔" : "無法解開更新封存檔（" + detail + "）";
        case Kind::noAppBundleFound:
            return "更新封存檔內未找到應用程式";
        case Kind::signatureInvalid:
            return "更新檔簽章驗證失敗，已中止安裝（可能遭竄改）";
        case Kind::signatureMismatch:
            return "更新檔簽章身分與目前版本不符，已中止安裝";
        case Kind::transportFailed:
            return "下載更新檔失敗（" + detail + "）";
        case Kind::cancelled:
            return "已取消下載更新";
        case Kind::fileError:
            // For fileError the detail is already the whole message, so it is returned unchanged.
            return detail;
        case Kind::packageManaged:
            return InstalledBundle::packageManagedNotice;
        case Kind::notNewer:
            return "更新檔版本（" + detail + "）不比目前版本（" + against + "）新，已中止安裝";
        case Kind::versionMismatch:
            return "更新檔版本（" + detail + "）與發布版本（" + against + "）不符，已中止安裝";
        case Kind::channelMismatch:
            return "更新檔版本（" + detail + "）不屬於目前的更新頻道，已中止安裝";
        case Kind::tooLarge:
            return "更新檔大小超過上限（" + detail + " 位元組），已中止下載";
        case Kind::downloadStalled:
            return "下載更新檔失敗（" + detail + "）";
    }
    // Every enumerator returns above, so this is reached only when kind holds a value outside
    // them; the detail is then the fallback text.
    return detail;
}

}  // namespace kalvora::update
