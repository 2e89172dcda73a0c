#pragma once

#include <optional>
#include <string>
#include <utility>

namespace kalvora::update {

// Why preparing or applying an update stopped. The description is what the console shows after
// "更新準備失敗：".
struct UpdateError {
    enum class Kind {
        downloadFailed,     // HTTP status outside 200...299 (httpStatus)
        invalidAssetType,   // not a release archive: the release page is opened instead
        unpackFailed,       // the archive cannot be listed or unpacked, or holds unsafe entries
                            // (detail: what went wrong, shown in brackets)
        noAppBundleFound,   // no console folder inside the archive
        signatureInvalid,   // the detached signature does not verify
        signatureMismatch,  // signed by another key than the running installation's, or none
        transportFailed,    // the connection failed or broke off (detail: the reason)
        cancelled,          // the user cancelled the download
        fileError,          // a local file operation failed (detail: the whole text)
        packageManaged,     // the package manager installed this console; apt updates it
        // The version the release's signed archive names (detail) is not newer than the running
        // one (against): a rollback, or the same release again.
        notNewer,
        // The signed version (detail) is not the one the release service announced (against).
        versionMismatch,
        // The signed version (detail) is not a release of the chosen channel (a preview release
        // on the stable channel, a non-alpha release where an alpha build follows alphas).
        channelMismatch,
        // The download is larger than announced, or than UpdateService::maxArchiveBytes (detail:
        // the limit in bytes); refused as soon as that shows, before anything is unpacked.
        tooLarge,
        // No byte for the stall time-out, or too few for too long (detail: which, shown in
        // brackets like a transport failure).
        downloadStalled,
    };

    Kind kind = Kind::fileError;
    int httpStatus = 0;
    std::string detail;
    std::string against;  // notNewer, versionMismatch: the version the signed one was held against

    static UpdateError of(Kind kind, std::string detail = {}) {
        return {kind, 0, std::move(detail), {}};
    }
    static UpdateError downloadFailed(int status) { return {Kind::downloadFailed, status, {}, {}}; }
    static UpdateError versions(Kind kind, std::string signedVersion, std::string against) {
        return {kind, 0, std::move(signedVersion), std::move(against)};
    }

    std::string description() const;
};

// A value, or why there is none.
template <typename T>
class Outcome {
  public:
    Outcome(T value) : value_(std::move(value)) {}
    Outcome(UpdateError error) : error_(std::move(error)) {}

    bool ok() const { return value_.has_value(); }
    const T& value() const { return *value_; }
    T& value() { return *value_; }
    const UpdateError& error() const { return *error_; }

  private:
    std::optional<T> value_;
    std::optional<UpdateError> error_;
};

}  // namespace kalvora::update
