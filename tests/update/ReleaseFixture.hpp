#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/SettingsStore.hpp"
#include "runtime/VirtualMainLoop.hpp"
#include "support/TempDir.hpp"
#include "update/UpdateService.hpp"

namespace kalvora::testing {

namespace fs = std::filesystem;

// The release service of these tests: tests/update/release_server.py on 127.0.0.1 with a
// certificate from a CA made for the test run; only the test's client trusts that CA.
class ReleaseServer {
  public:
    ReleaseServer(const fs::path& root, const fs::path& cert, const fs::path& key);
    ~ReleaseServer();
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;

    bool running() const { return port_ > 0; }
    std::string url(const std::string& path) const;
    void setRoutes(const nlohmann::json& routes) const;

  private:
    fs::path root_;
    pid_t pid_ = -1;
    int port_ = 0;
    int lifeline_ = -1;
};

// Runs a helper program (openssl, tar, python3) and fails the test when it fails.
void runTool(const std::vector<std::string>& argv);

// A stand-in console folder: bin/kalvora-teacher is a script that writes "kalvora-teacher
// VERSION ARGS..." to the file named by $KALVORA_TEST_REPORT, so a test can see which version
// was started and with what.
fs::path makeBundle(const fs::path& parent, const std::string& version,
                    const std::optional<fs::path>& publicKey);
// Everything below a folder (names, types, modes, contents, link targets), for before/after
// comparisons.
std::string treeDigest(const fs::path& folder);

struct KeyPair {
    fs::path privateKey;
    fs::path publicKey;
};

class ReleaseFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    KeyPair makeKeyPair(const std::string& name);
    // A release archive of a stand-in console folder of `version` that trusts `trusted`, in the
    // server's folder as `name`; returns its path.
    fs::path makeArchive(const std::string& name, const std::string& version,
                         const fs::path& trusted);
    // Writes name.sig, the detached Ed25519 signature made with `key`.
    void sign(const fs::path& archive, const fs::path& privateKey);

    update::UpdateService::Options serviceOptions();
    std::unique_ptr<update::UpdateService> makeService() {
        return std::make_unique<update::UpdateService>(serviceOptions());
    }
    // What the server answered so far: one {"path", "sent"} per request (release_server.py).
    std::vector<nlohmann::json> requests() const;
    // The body bytes the server sent for `path`, over all its requests; nothing when it was
    // never asked for it.
    std::optional<std::uint64_t> sentFor(const std::string& path) const;
    // A tar that appends its arguments to tarRuns() and then runs /bin/tar, for
    // Options::tarProgram: shows whether the service ran tar at all.
    fs::path recordingTar();
    std::vector<std::string> tarRuns() const;
    // A hostile archive of tests/update/hostile_archive.py in the server's folder.
    fs::path makeHostileArchive(const std::string& name, const std::string& kind,
                                const std::string& version = "6.6.6");

    // Runs the loop's tasks until `done` holds or `seconds` of real time pass (the work runs on
    // the service's threads and on the server, not on timers).
    bool waitUntil(const std::function<bool()>& done, double seconds = 30);

    TempDir dir;
    fs::path serverRoot, prefix, installed, staging, temp;
    KeyPair releaseKey, otherKey;
    std::unique_ptr<ReleaseServer> server;
    runtime::VirtualMainLoop loop{0.0};
    std::unique_ptr<runtime::SettingsStore> settings;
    std::vector<std::string> opened;  // pages the service asked to show
};

}  // namespace kalvora::testing
