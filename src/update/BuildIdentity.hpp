#pragma once

#include <optional>
#include <string>

namespace kalvora::update {

// What the running build is, as far as choosing and comparing releases goes. Tests make their
// own to play an alpha build or a student build.
struct BuildIdentity {
    // Empty when the build does not know its version.
    std::string displayVersion;
    std::string bundleIdentifier;

    bool isAlpha() const { return bundleIdentifier.find(".alpha") != std::string::npos; }
    bool isTeacher() const { return bundleIdentifier.find("teacher") != std::string::npos; }

    // This build: the version and identifier set at configure time.
    static BuildIdentity running();
};

// The version the running build reports ("0.1.0"), overridable at configure time with
// -DKALVORA_VERSION.
std::string localDisplayVersion();
// The commit the build was configured from, when the source was a git checkout.
std::optional<std::string> localBuildSHA();

}  // namespace kalvora::update
