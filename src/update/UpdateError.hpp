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
    };

    Kind kind = Kind::fileError;
    int httpStatus = 0;
    std::string detail;

    static UpdateError of(Kind kind, std::string detail = {}) {
        return {kind, 0, std::move(detail)};
    }
    static UpdateError downloadFailed(int status) { return {Kind::downloadFailed, status, {}}; }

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
