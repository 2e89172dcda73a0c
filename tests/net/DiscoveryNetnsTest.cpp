// Discovery against real avahi-daemons. These tests run only inside the private network
// namespaces of scripts/netns, never on the machine's own network; elsewhere they report
// themselves skipped. ctest runs them through the fixture (see tests/CMakeLists.txt):
//
//   scripts/netns --avahi -- kalvora_net_tests --gtest_filter='DiscoveryNetns.*'
//   scripts/netns --avahi --pair -- kalvora_net_tests --gtest_filter='DiscoveryPair.*'
//   scripts/netns -- kalvora_net_tests --gtest_filter='DiscoveryWithoutDaemon.*'
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/PeerAdvertiser.hpp"
#include "net/PeerBrowser.hpp"
#include "platform/avahi/AvahiDiscovery.hpp"
#include "runtime/UniqueFd.hpp"
#include "support/TempDir.hpp"

using kalvora::net::AcceptedConnection;
using kalvora::net::DiscoveredPeer;
using kalvora::net::PeerAdvertiser;
using kalvora::net::PeerBrowser;
using kalvora::net::ServiceEndpoint;
using kalvora::protocol::PeerNodeRole;
using kalvora::runtime::UniqueFd;
using namespace std::chrono_literals;

namespace {

// The default wait for every condition in these tests: browser reports, accepted connections,
// resolver answers and lines from a child process.
constexpr auto patience = 15s;  // mDNS announcements, probing and goodbyes take a few seconds

// An unset variable and one set to nothing both come back empty, so callers cannot tell them
// apart.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Taken as the sign of running inside scripts/netns, because only the fixture sets the interface
// variable.
bool inNamespace() {
    return !env("KALVORA_NETNS_IFACE").empty();
}
// Requires the log directory variable on top of the namespace, so the DiscoveryWithoutDaemon
// fixture, which skips when this is true, never runs alongside the avahi groups.
bool withAvahi() {
    return inNamespace() && !env("KALVORA_NETNS_LOG_DIR").empty();
}

// Appends the process id, e.g. "Kalvora Probe 4242", so separate test processes do not collide on
// one service name. The twin test relies on the exact text, because it expects " #2" after it.
std::string uniqueName(const std::string& base) {
    return base + " " + std::to_string(getpid());
}

// Everything a browser reported, in order, with a way to wait for a condition on it.
class Reports {
  public:
    // One browser callback as it arrived; `peer` stays default-constructed for found and lost.
    struct Report {
        enum class Kind { found, discovered, lost } kind;
        ServiceEndpoint endpoint;
        DiscoveredPeer peer;  // discovered only
    };

    // Each callback only appends under the mutex. They capture `this`, so reports keep arriving
    // here for as long as the browser calls them.
    void attach(PeerBrowser& browser) {
        browser.setOnPeerFound([this](const ServiceEndpoint& endpoint, const std::string&) {
            add({Report::Kind::found, endpoint, {}});
        });
        browser.setOnPeerDiscovered([this](const DiscoveredPeer& peer) {
            add({Report::Kind::discovered, peer.endpoint, peer});
        });
        browser.setOnPeerLost([this](const ServiceEndpoint& endpoint) {
            add({Report::Kind::lost, endpoint, {}});
        });
    }

    // The condition sees the whole history, including reports from before the call, and is checked
    // again on each add. It returns false if it never holds within `within`. Callers that care
    // only about later reports pass a `from` index to count.
    bool waitUntil(const std::function<bool(const std::vector<Report>&)>& condition,
                   std::chrono::milliseconds within = patience) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return condition(reports_); });
    }

    // A copy taken under the lock, so callers can scan it while new reports keep arriving.
    std::vector<Report> all() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

  private:
    // notify_all wakes every waiter so each one checks its own condition against the new report.
    void add(Report report) {
        std::lock_guard lock(mutex_);
        reports_.push_back(std::move(report));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
};

using Report = Reports::Report;

// Counts reports of one kind for one endpoint, starting at index `from`. An empty `matching`
// accepts every peer. E.g. from = beforeUpdate ignores everything seen before the TXT change.
std::size_t count(const std::vector<Report>& reports, Report::Kind kind,
                  const ServiceEndpoint& endpoint, std::size_t from = 0,
                  const std::function<bool(const DiscoveredPeer&)>& matching = {}) {
    std::size_t n = 0;
    for (std::size_t i = from; i < reports.size(); ++i) {
        const Report& r = reports[i];
        if (r.kind == kind && r.endpoint == endpoint && (!matching || matching(r.peer)))
            ++n;
    }
    return n;
}

// Matches the role and node id the advertiser put into its TXT record.
std::function<bool(const DiscoveredPeer&)> says(PeerNodeRole role, const std::string& nodeID) {
    return [role, nodeID](const DiscoveredPeer& p) { return p.role == role && p.nodeID == nodeID; };
}

// The endpoints (one per interface) under which the service `name` was discovered as given.
std::set<std::string> endpointsOf(const std::vector<Report>& reports, const std::string& name,
                                  const std::function<bool(const DiscoveredPeer&)>& matching) {
    // A set keyed by the endpoint's text, so repeated discoveries of one endpoint count once. Its
    // size is the number of distinct endpoints.
    std::set<std::string> texts;
    for (const Report& r : reports) {
        if (r.kind == Report::Kind::discovered && r.endpoint.name == name && matching(r.peer)) {
            texts.insert(r.endpoint.text());
        }
    }
    return texts;
}

// Uses the process-wide resolver that starting a browser installs. Returns nothing when none is
// installed, when no answer comes within patience, or when the resolver itself answers with
// nothing.
std::optional<kalvora::net::ResolvedAddress> resolve(const ServiceEndpoint& endpoint) {
    const auto resolver = kalvora::net::serviceResolver();
    if (!resolver)
        return std::nullopt;
    // The promise is shared with the callback, so an answer that comes after the timeout still has
    // a live promise to land in.
    auto answer = std::make_shared<std::promise<std::optional<kalvora::net::ResolvedAddress>>>();
    auto future = answer->get_future();
    resolver(endpoint, [answer](std::optional<kalvora::net::ResolvedAddress> a) {
        answer->set_value(std::move(a));
    });
    if (future.wait_for(patience) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

// A blocking IPv4 TCP connect. It returns an empty descriptor when the host text does not parse or
// the connect fails.
UniqueFd connectTo(const std::string& host, std::uint16_t port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        return {};
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return {};
    return fd;
}

// CPU time of all the process's threads. Waiting on discovery should add almost none to it, so a
// loop that spins shows up here.
double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A child process with a pipe to its standard input and one from its standard output.
class Child {
  public:
    // Both pipes are close-on-exec. dup2 clears that flag on the new stdin and stdout, so only
    // those survive execv. If a pipe or the fork fails, pid_ is not positive and started() reports
    // false.
    explicit Child(const std::vector<std::string>& argv) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only when execv fails. _exit skips the destructors of the objects the child
            // copied from the test process.
            _exit(127);
        }
        // The parent drops the child's ends. The child then sees end of input when closeInput
        // runs, and reads here see end of file once the child exits.
        close(in[0]);
        close(out[1]);
        stdin_.reset(in[1]);
        stdout_.reset(out[0]);
    }

    // Input is closed first so a child reading commands can end on its own. Only after 10 s is it
    // killed and reaped.
    ~Child() {
        if (pid_ <= 0)
            return;
        closeInput();
        if (!wait(10s)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // A single write of the line plus a newline. It returns false on an error or a short write.
    bool write(const std::string& line) {
        const std::string text = line + "\n";
        return ::write(stdin_.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Signals end of input. The discovery probe answers it by printing "stopped" and exiting.
    void closeInput() { stdin_.reset(); }

    // The next output line that starts with `prefix`, or nothing when none comes in time.
    std::optional<std::string> lineStartingWith(const std::string& prefix,
                                                std::chrono::milliseconds within = patience) {
        // Complete lines already buffered are consumed first, and lines without the prefix are
        // dropped. E.g. "listening 5123" with prefix "listening " yields "5123". Otherwise it
        // polls for the remaining time and returns nothing on timeout, poll failure, end of file
        // or a read error. A partial line stays in buffer_.
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (true) {
            for (auto newline = buffer_.find('\n'); newline != std::string::npos;
                 newline = buffer_.find('\n')) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                if (line.rfind(prefix, 0) == 0)
                    return line.substr(prefix.size());
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return std::nullopt;
            pollfd p{stdout_.get(), POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) != 1)
                return std::nullopt;
            char chunk[512];
            const ssize_t n = read(stdout_.get(), chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Waits for the child to end; its exit status, or nothing when it is still running.
    std::optional<int> wait(std::chrono::milliseconds within) {
        // Polls every 20 ms. On exit pid_ becomes -1, so the destructor and terminate leave the
        // child alone. A signal death maps to 128 plus the signal, e.g. SIGTERM (15) gives 143.
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    bool started() const { return pid_ > 0; }

    // SIGTERM first, with up to 10 s to exit. wait() clears pid_ on success; otherwise SIGKILL is
    // sent and the child reaped here.
    void terminate() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        if (!wait(10s)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    // Positive only while a started child has not yet been reaped.
    pid_t pid_ = -1;
    UniqueFd stdin_;
    UniqueFd stdout_;
    // Bytes read past the last line returned, kept for the next lineStartingWith.
    std::string buffer_;
};

// Restores the process-wide dial resolver, which starting a browser replaces, and so lets the
// test's discovery go when the test ends.
class ResolverGuard {
  public:
    // Captures the resolver at construction and puts it back at destruction. Declared first in
    // each test, it is destroyed after that test's browser and advertisers.
    ResolverGuard() : saved_(kalvora::net::serviceResolver()) {}
    ~ResolverGuard() { kalvora::net::installServiceResolver(saved_); }
    ResolverGuard(const ResolverGuard&) = delete;
    ResolverGuard& operator=(const ResolverGuard&) = delete;

  private:
    kalvora::net::ServiceResolver saved_;
};

// Keeps every accepted connection, so none is closed before the test ends. waitFor(n) is true once
// at least n have arrived within patience.
class Inbox {
  public:
    PeerAdvertiser::ConnectionHandler handler() {
        return [this](AcceptedConnection connection) {
            std::lock_guard lock(mutex_);
            connections_.push_back(std::move(connection));
            changed_.notify_all();
        };
    }
    bool waitFor(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return connections_.size() >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<AcceptedConnection> connections_;
};

// Lines the discovery backend logs, kept by value so a late line after the test cannot land in
// freed memory.
struct LogLines {
    // Held through a shared_ptr that the logging callback also owns.
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// The retry interval comes first, then a sink that appends each line under the mutex. The sink
// holds its own reference to `log`.
kalvora::platform::AvahiDiscoveryOptions collectingInto(const std::shared_ptr<LogLines>& log,
                                                        std::chrono::milliseconds retry = 5000ms) {
    return {retry, [log](std::string_view line) {
                std::lock_guard lock(log->mutex);
                log->lines.emplace_back(line);
            }};
}

}  // namespace

TEST(DiscoveryNetns, AdvertisedNodeIsFoundFollowsItsTxtChangeAndIsLostWhenItStops) {
    if (!withAvahi())
        GTEST_SKIP() << "needs the private namespace with avahi-daemon: scripts/netns --avahi";
    // Restores the resolver that browser->start() replaces, once the test returns.
    const ResolverGuard resolverGuard;
    auto log = std::make_shared<LogLines>();
    const auto discovery = kalvora::platform::makeAvahiDiscovery(collectingInto(log));
    const std::string name = uniqueName("Kalvora Probe");

    auto advertiser = PeerAdvertiser::create(name, kalvora::net::PeerTransport::defaultPort,
                                             PeerNodeRole::relay, "node-a", discovery);
    Inbox inbox;
    // A false result from start means the advertiser is listening. actualPort then gives the port
    // it bound, and 0 stands for none.
    ASSERT_FALSE(advertiser->start(inbox.handler()));
    const std::uint16_t port = advertiser->actualPort().value_or(0);
    ASSERT_NE(port, 0);

    auto browser = PeerBrowser::create(discovery);
    Reports reports;
    reports.attach(*browser);
    browser->start();

    // Published on every interface of the namespace (lo and the veth): one endpoint each.
    ASSERT_TRUE(reports.waitUntil([&](const auto& r) {
        return endpointsOf(r, name, says(PeerNodeRole::relay, "node-a")).size() >= 2;
    })) << "the service was not discovered on lo and the veth";
    std::vector<ServiceEndpoint> endpoints;
    // Every found report for this name, one per interface, collected up front so the update and
    // withdrawal checks cover each of them.
    for (const Report& r : reports.all()) {
        if (r.kind == Report::Kind::found && r.endpoint.name == name)
            endpoints.push_back(r.endpoint);
    }
    ASSERT_FALSE(endpoints.empty());
    for (const auto& endpoint : endpoints) {
        SCOPED_TRACE(endpoint.text());
        const auto all = reports.all();
        // Exactly one found per endpoint: the browser does not repeat it for the same endpoint.
        EXPECT_EQ(count(all, Report::Kind::found, endpoint), 1U);
        EXPECT_EQ(endpoint.type, "_classroom-ctrl._tcp");
        EXPECT_EQ(endpoint.domain, "local");
        EXPECT_FALSE(endpoint.interfaceName.empty());
        // Found comes first, then discovered with the whole TXT record.
        const auto first = std::find_if(all.begin(), all.end(),
                                        [&](const Report& r) { return r.endpoint == endpoint; });
        ASSERT_NE(first, all.end());
        EXPECT_EQ(first->kind, Report::Kind::found);
        const auto discovered = std::find_if(first, all.end(), [&](const Report& r) {
            return r.endpoint == endpoint && r.kind == Report::Kind::discovered;
        });
        ASSERT_NE(discovered, all.end());
        EXPECT_EQ(discovered->peer.txt,
                  (std::map<std::string, std::string>{{"role", "relay"}, {"id", "node-a"}}));
    }

    // Dialling the endpoint finds the listener.
    const auto address = resolve(endpoints.front());
    ASSERT_TRUE(address) << "the discovered endpoint did not resolve";
    EXPECT_EQ(address->port, port);
    // A connection to the resolved address proves the discovered port leads to this advertiser's
    // listener.
    const UniqueFd client = connectTo(address->host, address->port);
    ASSERT_TRUE(client.valid()) << address->host;
    EXPECT_TRUE(inbox.waitFor(1));

    // Reports at or past this index belong to the TXT change.
    const std::size_t beforeUpdate = reports.all().size();
    advertiser->updateRole(PeerNodeRole::student, "node-b");
    ASSERT_TRUE(reports.waitUntil([&](const auto& r) {
        for (const auto& endpoint : endpoints) {
            if (count(r, Report::Kind::discovered, endpoint, beforeUpdate,
                      says(PeerNodeRole::student, "node-b")) == 0) {
                return false;
            }
        }
        return true;
    })) << "the TXT change did not reach the browser";
    // Late duplicates would show up within the record's cache-flush second.
    std::this_thread::sleep_for(2s);
    for (const auto& endpoint : endpoints) {
        SCOPED_TRACE(endpoint.text());
        const auto all = reports.all();
        // The change shows up as one fresh discovered, with no found or lost: a role change is not
        // a disappearance.
        EXPECT_EQ(count(all, Report::Kind::discovered, endpoint, beforeUpdate), 1U);
        EXPECT_EQ(count(all, Report::Kind::found, endpoint, beforeUpdate), 0U);
        EXPECT_EQ(count(all, Report::Kind::lost, endpoint, beforeUpdate), 0U);
    }

    advertiser->stop();
    // Each endpoint must be withdrawn exactly once.
    EXPECT_TRUE(reports.waitUntil([&](const auto& r) {
        for (const auto& endpoint : endpoints) {
            if (count(r, Report::Kind::lost, endpoint) != 1)
                return false;
        }
        return true;
    })) << "stopping did not withdraw the service";
    browser->stop();
    // The streamed message is evaluated only when the expectation fails, and then the log is not
    // empty, so front() has a line to return.
    EXPECT_TRUE(log->snapshot().empty()) << log->snapshot().front();
}

TEST(DiscoveryNetns, TwoNodesWithTheSameNameBothStayReachable) {
    if (!withAvahi())
        GTEST_SKIP() << "needs the private namespace with avahi-daemon: scripts/netns --avahi";
    const ResolverGuard resolverGuard;
    auto log = std::make_shared<LogLines>();
    const auto discovery = kalvora::platform::makeAvahiDiscovery(collectingInto(log));
    const std::string name = uniqueName("Kalvora Twin");
    // Both twins advertise one name with different node ids, so the daemon must publish one of
    // them under a new name.
    auto first =
        PeerAdvertiser::create(name, std::nullopt, PeerNodeRole::student, "twin-1", discovery);
    auto second =
        PeerAdvertiser::create(name, std::nullopt, PeerNodeRole::student, "twin-2", discovery);
    Inbox inbox;
    ASSERT_FALSE(first->start(inbox.handler()));
    ASSERT_FALSE(second->start(inbox.handler()));

    auto browser = PeerBrowser::create(discovery);
    Reports reports;
    reports.attach(*browser);
    browser->start();
    std::optional<ServiceEndpoint> renamed;
    ASSERT_TRUE(reports.waitUntil([&](const auto& r) {
        bool original = false;
        for (const Report& report : r) {
            // A prefix match, so the renamed twin, whose name begins with the original, is
            // inspected too.
            if (report.kind != Report::Kind::discovered || report.endpoint.name.rfind(name, 0) != 0)
                continue;
            if (report.peer.nodeID == "twin-1")
                original = original || report.endpoint.name == name;
            if (report.peer.nodeID == "twin-2" && report.endpoint.name != name)
                renamed = report.endpoint;
        }
        return original && renamed;
    })) << "the second node was not published under another name";
    // The second twin is the renamed one, and the name gains the suffix " #2".
    EXPECT_EQ(renamed->name, name + " #2");
    const auto address = resolve(*renamed);
    ASSERT_TRUE(address);
    // The renamed record must lead to the second twin's own listener, not the first's.
    EXPECT_EQ(address->port, second->actualPort().value_or(0));
    const auto lines = log->snapshot();
    // Exactly one log line, and it names the renamed service.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find(name + " #2"), std::string::npos) << lines[0];
}

TEST(DiscoveryPair, NodeInTheOtherNamespaceIsFoundReachableAndLost) {
    if (!withAvahi() || env("KALVORA_NETNS_B_EXEC").empty()) {
        GTEST_SKIP()
            << "needs two private namespaces with avahi-daemon: scripts/netns --avahi --pair";
    }
#ifndef KALVORA_DISCOVERY_PROBE
    GTEST_SKIP() << "built without the discovery probe tool";
#else
    const ResolverGuard resolverGuard;
    const std::string name = uniqueName("Kalvora Remote");
    // The fixture's command prefix is meant to be word-split by a shell.
    Child node({"/bin/sh", "-c", "exec $KALVORA_NETNS_B_EXEC \"$0\" advertise \"$1\" relay node-b",
                KALVORA_DISCOVERY_PROBE, name});
    ASSERT_TRUE(node.started());
    const auto listening = node.lineStartingWith("listening ");
    ASSERT_TRUE(listening) << "the probe in namespace b did not start";
    // The probe's first line gives its listening port; std::stoi throws if that text does not
    // start with a number.
    const auto port = static_cast<std::uint16_t>(std::stoi(*listening));

    auto log = std::make_shared<LogLines>();
    const auto discovery = kalvora::platform::makeAvahiDiscovery(collectingInto(log));
    auto browser = PeerBrowser::create(discovery);
    Reports reports;
    reports.attach(*browser);
    browser->start();

    ASSERT_TRUE(reports.waitUntil([&](const auto& r) {
        return !endpointsOf(r, name, says(PeerNodeRole::relay, "node-b")).empty();
    })) << "the node in namespace b was not discovered";
    const auto all = reports.all();
    const auto found = std::find_if(all.begin(), all.end(),
                                    [&](const Report& r) { return r.endpoint.name == name; });
    ASSERT_NE(found, all.end());
    const ServiceEndpoint endpoint = found->endpoint;
    EXPECT_EQ(found->kind, Report::Kind::found);
    // The remote node is seen on the namespace's own interface, and it resolves to namespace b's
    // address.
    EXPECT_EQ(endpoint.interfaceName, env("KALVORA_NETNS_IFACE"));

    const auto address = resolve(endpoint);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->host, env("KALVORA_NETNS_B_ADDR"));
    EXPECT_EQ(address->port, port);
    const UniqueFd client = connectTo(address->host, address->port);
    ASSERT_TRUE(client.valid());
    // The probe prints the address of each connection it accepts, which must be namespace a's.
    EXPECT_EQ(node.lineStartingWith("accepted "), env("KALVORA_NETNS_A_ADDR"));

    const std::size_t beforeUpdate = reports.all().size();
    // A command on the probe's input changes its advertised role and id.
    ASSERT_TRUE(node.write("role student node-c"));
    EXPECT_TRUE(reports.waitUntil([&](const auto& r) {
        return count(r, Report::Kind::discovered, endpoint, beforeUpdate,
                     says(PeerNodeRole::student, "node-c")) == 1;
    })) << "the TXT change in namespace b did not arrive";

    // Closing input stops the probe, which says "stopped" and exits with 0. Its goodbye must then
    // reach the browser as exactly one lost.
    node.closeInput();
    EXPECT_TRUE(node.lineStartingWith("stopped"));
    EXPECT_EQ(node.wait(10s), 0);
    EXPECT_TRUE(reports.waitUntil([&](const auto& r) {
        return count(r, Report::Kind::lost, endpoint) == 1;
    })) << "the node's goodbye did not arrive";
    EXPECT_TRUE(log->snapshot().empty());
#endif
}

// What a school machine without a running avahi-daemon sees: one line in the diagnostic log,
// then quiet retries, and the listener still serving direct connections.
class DiscoveryWithoutDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only a private namespace where no avahi-daemon runs matches the setup these tests
        // describe.
        if (!inNamespace() || withAvahi()) {
            GTEST_SKIP() << "needs a private namespace without avahi-daemon: scripts/netns "
                            "(without --avahi)";
        }
    }

    // Browses, publishes and dials through a discovery made with `options` for a while, then
    // lets everything go; returns the CPU seconds the process spent meanwhile.
    double exercise(const kalvora::platform::AvahiDiscoveryOptions& options,
                    std::chrono::seconds duration, const std::function<void()>& meanwhile = {}) {
        // Restores the resolver when exercise returns, while the test body can still run.
        const ResolverGuard resolverGuard;
        const double cpuBefore = processCpuSeconds();
        auto discovery = kalvora::platform::makeAvahiDiscovery(options);
        auto browser = PeerBrowser::create(discovery);
        // The backend keeps retrying, so availability may be reported more than once. call_once
        // lets only the first report set the promise; a second set_value would throw.
        struct FirstReport {
            std::promise<bool> promise;
            std::once_flag told;
        };
        auto first = std::make_shared<FirstReport>();
        browser->setOnAvailability([first](bool reachable) {
            std::call_once(first->told, [&] { first->promise.set_value(reachable); });
        });
        browser->start();
        auto availability = first->promise.get_future();
        // The first report must come within 10 s. Its value is read only when it did come, so a
        // missing report fails the expectation rather than blocking on get().
        EXPECT_EQ(availability.wait_for(10s), std::future_status::ready)
            << "the browse must say that the responder cannot be reached";
        if (availability.wait_for(0s) == std::future_status::ready) {
            EXPECT_FALSE(availability.get());
        }
        auto advertiser = PeerAdvertiser::create(uniqueName("Kalvora Alone"), std::nullopt,
                                                 PeerNodeRole::student, "", discovery);
        Inbox inbox;
        EXPECT_FALSE(advertiser->start(inbox.handler()));
        // Dials the listener on loopback directly, without discovery. If there is no port, the 0
        // makes the connect fail.
        const UniqueFd direct = connectTo("127.0.0.1", advertiser->actualPort().value_or(0));
        EXPECT_TRUE(inbox.waitFor(1)) << "direct connections must work without the daemon";
        EXPECT_FALSE(resolve({"PC 1", "_classroom-ctrl._tcp", "local", 1, "lo"}))
            << "a service cannot be resolved without the daemon";
        // Keeps everything running for `duration` so retries happen. With `meanwhile` given, it
        // runs halfway through and a second `duration` follows.
        std::this_thread::sleep_for(duration);
        if (meanwhile) {
            meanwhile();
            std::this_thread::sleep_for(duration);
        }
        advertiser->stop();
        browser->setOnAvailability(nullptr);
        browser->stop();
        return processCpuSeconds() - cpuBefore;
    }

    // Points the discovery at a bus nobody serves once a test is over, never back at the
    // machine's own: /run here is the host's.
    void TearDown() override {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kalvora-no-bus", 1);
    }

    kalvora::testing::TempDir dir;
};

TEST_F(DiscoveryWithoutDaemon, MissingSystemBusIsReportedOnceAndRetriedQuietly) {
    // A socket that hangs up on every caller: each connection attempt shows up as one accept.
    const std::string path = (dir / "bus").string();
    // Listens on a Unix socket in the temporary directory and stands in for the system bus the
    // discovery dials.
    UniqueFd bus(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less leaves at least one zero byte, from the zeroed address, to end the path.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(bind(bus.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(bus.get(), 16), 0);
    std::atomic<int> attempts{0};
    std::atomic<bool> done{false};
    // Polls in 50 ms slices so it sees `done` soon after it is set. Each accepted caller is closed
    // at the end of its scope, counted once.
    std::thread hangUp([&] {
        while (!done) {
            pollfd p{bus.get(), POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                UniqueFd caller(accept(bus.get(), nullptr, nullptr));
                if (caller.valid())
                    ++attempts;
            }
        }
    });
    // Set before exercise, so the discovery it creates connects to this socket.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

    auto log = std::make_shared<LogLines>();
    // A 200 ms retry over about 3 s of waiting plus setup. The bounds of 5 and 40 attempts allow
    // for that pacing but not for a loop that retries without pause.
    const double cpu = exercise(collectingInto(log, 200ms), 3s);
    done = true;
    hangUp.join();

    const auto lines = log->snapshot();
    // One line for the whole outage, however many retries failed.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("avahi-daemon"), std::string::npos) << lines[0];
    EXPECT_GE(attempts.load(), 5) << "retried every 200 ms";
    EXPECT_LT(attempts.load(), 40) << "retries are paced";
    EXPECT_LT(cpu, 1.0) << "nothing spins while waiting";
}

TEST_F(DiscoveryWithoutDaemon, BusWithoutAvahiIsReportedOnceAndWaitedForQuietly) {
    // A private bus in this namespace, with no avahi-daemon on it.
    const std::string socketPath = (dir / "system_bus_socket").string();
    const std::string config = (dir / "bus.conf").string();
    // A bus of type system that listens on the socket in the temporary directory and allows
    // everyone to send and own names. No avahi-daemon is ever started on it.
    kalvora::testing::writeFile(
        config, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" +
                    socketPath + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    std::optional<Child> bus;
    // The first executable dbus-daemon of the two paths is started in the foreground; if neither
    // exists, the test is skipped.
    for (const char* daemon : {"/usr/bin/dbus-daemon", "/bin/dbus-daemon"}) {
        if (access(daemon, X_OK) == 0) {
            bus.emplace(std::vector<std::string>{daemon, "--config-file=" + config, "--nofork",
                                                 "--nopidfile"});
            break;
        }
    }
    if (!bus)
        GTEST_SKIP() << "dbus-daemon is not installed";
    ASSERT_TRUE(bus->started());
    // Waits up to 250 × 20 ms = 5 s for the bus to create its socket.
    for (int i = 0; i < 250 && !std::filesystem::exists(socketPath); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(socketPath)) << "the private bus did not start";
    // Points the discovery at the private bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socketPath).c_str(), 1);

    auto log = std::make_shared<LogLines>();
    // Losing the bus as well is part of the same outage: still the one line.
    const double cpu = exercise(collectingInto(log, 200ms), 1s, [&] { bus->terminate(); });

    const auto lines = log->snapshot();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("avahi-daemon"), std::string::npos) << lines[0];
    EXPECT_LT(cpu, 1.0) << "nothing spins while waiting";
}
