/*
 * Builds the shared fixture for the update tests. It makes a throwaway CA and server certificate
 * with openssl and Ed25519 release keys, installs a 1.0.0 bundle whose script reports how it was
 * started, and starts release_server.py as a child process serving files from serverRoot according
 * to routes.json. SetUp must run before serviceOptions, since the options use the settings store
 * and point the UpdateService at the fixture's staging, temp and installed folders and at the CA
 * file. Helpers read back what the server logged per request and what a recording tar was asked to
 * run, and waitUntil pumps the virtual loop while the real work happens on other threads and
 * processes.
 */
#include "ReleaseFixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "update/Subprocess.hpp"
#include "update/UpdateChecker.hpp"

extern char** environ;

namespace kalvora::testing {

ReleaseServer::ReleaseServer(const fs::path& root, const fs::path& cert, const fs::path& key)
    : root_(root) {
    // An empty routes.json exists before the server starts, so it always has a file to read.
    setRoutes(nlohmann::json::object());
    // The server reads its standard input until it ends, which is when this process ends
    // however it ends: a crashed test never leaves a server behind.
    int out[2];
    // Both pipes are close-on-exec, so no other child inherits them; the dup2 actions below give
    // the server copies without that flag.
    if (pipe2(out, O_CLOEXEC) != 0)
        return;
    int life[2];
    if (pipe2(life, O_CLOEXEC) != 0)
        return;
    // The parent keeps only the write end of the lifeline and never writes to it. Closing it, here
    // or when the process ends, gives the server end of input.
    lifeline_ = life[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the server, standard input is the lifeline, standard output is the pipe it reports its
    // port on, and standard error is /dev/null.
    posix_spawn_file_actions_adddup2(&actions, life[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"/usr/bin/python3",
                                  std::string(KALVORA_UPDATE_TEST_DIR) + "/release_server.py",
                                  "--root",
                                  root.string(),
                                  "--cert",
                                  cert.string(),
                                  "--key",
                                  key.string()};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Dropping the parent's copies of the child's ends lets the read below see end of input if the
    // server dies, and leaves the server the only reader of the lifeline.
    close(out[1]);
    close(life[0]);
    // On a failed spawn port_ stays 0, so running() is false and SetUp fails the test.
    if (rc != 0) {
        pid_ = -1;
        close(out[0]);
        return;
    }
    std::string line;
    pollfd fd{out[0], POLLIN, 0};
    char c = 0;
    // The first line of the server's output is its port, read a byte at a time with up to 10 s of
    // silence allowed per byte. A timeout, end of input or read error stops the loop early.
    while (line.find('\n') == std::string::npos && poll(&fd, 1, 10000) > 0 &&
           read(out[0], &c, 1) == 1)
        line += c;
    close(out[0]);
    // atoi gives 0 for an empty or non-numeric line, which running() also reads as not started;
    // "43817\n" gives 43817.
    port_ = std::atoi(line.c_str());
}

ReleaseServer::~ReleaseServer() {
    // The lifeline is closed first; SIGTERM then stops the server, and waitpid reaps it so no
    // zombie is left.
    if (lifeline_ >= 0)
        close(lifeline_);
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

std::string ReleaseServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void ReleaseServer::setRoutes(const nlohmann::json& routes) const {
    // Replaced whole, so the server never reads half a file.
    writeFile(root_ / "routes.json.tmp", routes.dump());
    fs::rename(root_ / "routes.json.tmp", root_ / "routes.json");
}

void runTool(const std::vector<std::string>& argv) {
    const auto result = update::Subprocess::run(argv);
    // A failed assertion returns only from runTool; the calling test goes on unless it checks for
    // a fatal failure.
    ASSERT_TRUE(result.succeeded())
        << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << result.failureText();
}

fs::path makeBundle(const fs::path& parent, const std::string& version,
                    const std::optional<fs::path>& publicKey) {
    const fs::path bundle = parent / "kalvora-teacher";
    fs::create_directories(bundle / "bin");
    const fs::path program = bundle / "bin" / "kalvora-teacher";
    writeFile(program, "#!/bin/sh\necho \"kalvora-teacher " + version +
                           " $*\" > \"$KALVORA_TEST_REPORT\"\n");
    // owner_all plus read and execute for group and others is mode 0755.
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    writeFile(bundle / "VERSION", version + "\n");
    if (publicKey) {
        fs::create_directories(bundle / "share" / "kalvora");
        fs::copy_file(*publicKey, bundle / "share" / "kalvora" / "release-signing-key.pem",
                      fs::copy_options::overwrite_existing);
    }
    return bundle;
}

std::string treeDigest(const fs::path& folder) {
    std::vector<std::string> lines;
    // A missing folder gives "(missing)", which differs from the empty string an empty folder
    // gives.
    if (!fs::exists(folder))
        return "(missing)";
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it) {
        // symlink_status describes a link itself, so links are recorded with their target and
        // never followed.
        const auto status = it->symlink_status();
        std::string line = fs::relative(it->path(), folder).string() + " " +
                           std::to_string(static_cast<int>(status.type())) + " " +
                           std::to_string(static_cast<int>(status.permissions()));
        if (status.type() == fs::file_type::symlink) {
            line += " -> " + fs::read_symlink(it->path()).string();
        } else if (status.type() == fs::file_type::regular) {
            line += " " + readFile(it->path());
        }
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

void ReleaseFixture::SetUp() {
    serverRoot = dir / "server";
    prefix = dir / "prefix";
    staging = dir / "data" / "StagedUpdate";
    temp = dir / "tmp";
    for (const auto& d : {serverRoot, prefix / "lib", temp})
        fs::create_directories(d);
    settings = std::make_unique<runtime::SettingsStore>(dir / "settings.json");

    // The CA only this test trusts, and the server's certificate for 127.0.0.1.
    const auto p = [&](const char* name) { return (dir / name).string(); };
    writeFile(dir / "server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    runTool({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:P-256", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"),
             "-days", "2", "-subj", "/CN=Kalvora Test CA"});
    runTool({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", p("server.key"), "-out", p("server.csr"), "-subj",
             "/CN=127.0.0.1"});
    runTool({"/usr/bin/openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"),
             "-CAkey", p("ca.key"), "-CAcreateserial", "-out", p("server.pem"), "-days", "2",
             "-extfile", p("server.ext")});
    releaseKey = makeKeyPair("release");
    otherKey = makeKeyPair("other");

    installed = makeBundle(prefix / "lib", "1.0.0", releaseKey.publicKey);
    server = std::make_unique<ReleaseServer>(serverRoot, dir / "server.pem", dir / "server.key");
    ASSERT_TRUE(server->running()) << "the test release server did not start";
    // The update checker's API and web bases point at the local server, so paths such as
    // releases/latest are answered by the routes.
    settings->setString(update::UpdateChecker::apiBaseKey,
                        server->url("/api/repos/kalvora/kalvora/"));
    settings->setString(update::UpdateChecker::webBaseKey, server->url(""));
    setenv("KALVORA_TEST_REPORT", (dir / "started.txt").c_str(), 1);
}

void ReleaseFixture::TearDown() {
    server.reset();
}

KeyPair ReleaseFixture::makeKeyPair(const std::string& name) {
    KeyPair pair{dir / (name + "-test-signing-key.pem"),
                 dir / (name + "-test-signing-key.pub.pem")};
    runTool(
        {"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", pair.privateKey.string()});
    runTool({"/usr/bin/openssl", "pkey", "-in", pair.privateKey.string(), "-pubout", "-out",
             pair.publicKey.string()});
    return pair;
}

fs::path ReleaseFixture::makeArchive(const std::string& name, const std::string& version,
                                     const fs::path& trusted) {
    const fs::path build = dir / ("build-" + name);
    makeBundle(build, version, trusted);
    const fs::path archive = serverRoot / name;
    runTool({"/bin/tar", "-C", build.string(), "-czf", archive.string(), "kalvora-teacher"});
    return archive;
}

void ReleaseFixture::sign(const fs::path& archive, const fs::path& privateKey) {
    // -rawin signs the whole file as given, since Ed25519 needs the message itself rather than a
    // digest.
    runTool({"/usr/bin/openssl", "pkeyutl", "-sign", "-rawin", "-inkey", privateKey.string(), "-in",
             archive.string(), "-out", archive.string() + ".sig"});
}

std::vector<nlohmann::json> ReleaseFixture::requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(serverRoot / "requests.log");
    for (std::string line; std::getline(in, line);) {
        // Lines that fail to parse, such as one the server is still writing, are skipped instead
        // of throwing.
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (!entry.is_discarded())
            out.push_back(std::move(entry));
    }
    return out;
}

std::optional<std::uint64_t> ReleaseFixture::sentFor(const std::string& path) const {
    std::optional<std::uint64_t> sent;
    for (const auto& r : requests()) {
        // Sums sent over every matching request: 100 and 50 give 150. A matching request with no
        // sent counts as 0, so the result is 0 rather than nothing.
        if (r.value("path", "") == path)
            sent = sent.value_or(0) + r.value("sent", std::uint64_t{0});
    }
    return sent;
}

fs::path ReleaseFixture::recordingTar() {
    const fs::path tar = dir / "recording-tar";
    writeFile(tar, "#!/bin/sh\necho \"$*\" >> \"" + (dir / "tar-runs.log").string() +
                       "\"\nexec /bin/tar \"$@\"\n");
    fs::permissions(tar, fs::perms::owner_all);
    return tar;
}

std::vector<std::string> ReleaseFixture::tarRuns() const {
    std::vector<std::string> out;
    std::ifstream in(dir / "tar-runs.log");
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

fs::path ReleaseFixture::makeHostileArchive(const std::string& name, const std::string& kind,
                                            const std::string& version) {
    const fs::path archive = serverRoot / name;
    runTool({"/usr/bin/python3", std::string(KALVORA_UPDATE_TEST_DIR) + "/hostile_archive.py",
             archive.string(), kind, version});
    return archive;
}

update::UpdateService::Options ReleaseFixture::serviceOptions() {
    update::UpdateService::Options options{loop, *settings};
    options.build = {"1.0.0", "org.kalvora.teacher"};
    options.stagingDir = staging;
    options.tempDir = temp;
    options.currentBundle = installed;
    options.http.caFile = dir / "ca.pem";
    options.openURL = [this](const std::string& url) { opened.push_back(url); };
    return options;
}

bool ReleaseFixture::waitUntil(const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        loop.runPending();
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last run and check comes after the deadline, so a completion posted just before it is
    // still seen.
    loop.runPending();
    return done();
}

}  // namespace kalvora::testing
