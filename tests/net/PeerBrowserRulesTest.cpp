// How browse changes become found / discovered / lost reports, with the test playing the
// responder through the fake discovery: no daemon, no network.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "net/PeerBrowser.hpp"
#include "platform/FakeDiscovery.hpp"
#include "runtime/DiagLog.hpp"
#include "support/TempDir.hpp"
#include "support/DiagLogTail.hpp"

using kalvora::net::DiscoveredPeer;
using kalvora::net::PeerBrowser;
using kalvora::net::ServiceEndpoint;
using kalvora::platform::BrowseChange;
using kalvora::platform::BrowseResult;
using kalvora::platform::FakeDiscovery;
using kalvora::platform::TxtRecord;
using kalvora::protocol::PeerNodeRole;

using kalvora::testing::diagLog;
using kalvora::testing::DiagLogTail;

namespace {

// Builds a browse result for the classroom service type in the local domain on the given
// interface. The default interface index is 2, and a nullopt txt means the service carries no
// metadata.
BrowseResult service(const std::string& name, const std::string& interfaceName,
                     std::optional<TxtRecord> txt, int interfaceIndex = 2) {
    return {{name, "_classroom-ctrl._tcp", "local", interfaceIndex, interfaceName}, std::move(txt)};
}

// Formats a discovered peer as "discovered <endpoint> <role>" and adds " id=<id>" only when there
// is a node ID, e.g. "discovered PC 7._classroom-ctrl._tcp.local.%eth0 relay id=n-7".
std::string describe(const DiscoveredPeer& peer) {
    std::string text =
        "discovered " + peer.endpoint.text() + " " + std::string(rawValue(peer.role));
    if (peer.nodeID)
        text += " id=" + *peer.nodeID;
    return text;
}

// Counts non-overlapping matches, the same way the advertiser test does.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}


// Runs each test with a browser wired to a fake discovery, with every callback turned into a text
// event. The process-wide service resolver is saved in SetUp and restored in TearDown, because
// starting a browser can install a different one.
class PeerBrowserRules : public ::testing::Test {
  protected:
    void SetUp() override {
        savedResolver_ = kalvora::net::serviceResolver();
        // Callbacks may run on the discovery's delivery thread, so each one goes through record,
        // which takes the mutex.
        browser->setOnPeerFound([this](const ServiceEndpoint& endpoint, const std::string& name) {
            record("found " + endpoint.text() + " (" + name + ")");
        });
        browser->setOnPeerDiscovered(
            [this](const DiscoveredPeer& peer) { record(describe(peer)); });
        browser->setOnPeerLost(
            [this](const ServiceEndpoint& endpoint) { record("lost " + endpoint.text()); });
    }

    void TearDown() override { kalvora::net::installServiceResolver(savedResolver_); }

    // Hands one batch to browse `index` and returns what the browser reported for it.
    std::vector<std::string> deliver(std::size_t index, std::vector<BrowseChange> changes) {
        // drain waits until the browser has handled the batch, so every event is recorded before
        // it is read. exchange then empties the list for the next batch.
        discovery->deliver(index, std::move(changes));
        discovery->drain(index);
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

    void record(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

    // Members are built in declaration order, so discovery exists before the browser that takes
    // it.
    std::shared_ptr<FakeDiscovery> discovery = std::make_shared<FakeDiscovery>();
    std::shared_ptr<PeerBrowser> browser = PeerBrowser::create(discovery);

  private:
    kalvora::net::ServiceResolver savedResolver_;
    std::mutex mutex_;
    std::vector<std::string> events_;
};

}  // namespace

// The role defaults to student when the metadata is missing, empty, an unknown word or an empty
// value, and role matching ignores case. An empty id counts as no node ID. The record itself is
// kept as given, or empty when absent.
TEST(DiscoveredPeerTxt, RoleAndNodeIDAreReadAsNodesWriteThem) {
    struct Case {
        const char* what;
        std::optional<TxtRecord> txt;
        PeerNodeRole role;
        std::optional<std::string> nodeID;
    };
    const Case cases[] = {
        {"no metadata", std::nullopt, PeerNodeRole::student, std::nullopt},
        {"empty record", TxtRecord{}, PeerNodeRole::student, std::nullopt},
        {"capitals", TxtRecord{{"role", "RELAY"}}, PeerNodeRole::relay, std::nullopt},
        {"mixed case", TxtRecord{{"role", "Teacher"}}, PeerNodeRole::teacher, std::nullopt},
        {"student", TxtRecord{{"role", "student"}}, PeerNodeRole::student, std::nullopt},
        {"unknown word", TxtRecord{{"role", "principal"}}, PeerNodeRole::student, std::nullopt},
        {"empty role", TxtRecord{{"role", ""}}, PeerNodeRole::student, std::nullopt},
        {"empty id", TxtRecord{{"role", "relay"}, {"id", ""}}, PeerNodeRole::relay, std::nullopt},
        {"id", TxtRecord{{"id", "6F1C-22"}}, PeerNodeRole::student, "6F1C-22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Interface index 2 on eth0 matches the endpoint that the service helper builds by
        // default.
        const ServiceEndpoint endpoint{"PC 7", "_classroom-ctrl._tcp", "local", 2, "eth0"};
        const DiscoveredPeer peer = DiscoveredPeer::fromTxt(endpoint, "PC 7", c.txt);
        EXPECT_EQ(peer.role, c.role);
        EXPECT_EQ(peer.nodeID, c.nodeID);
        EXPECT_EQ(peer.txt, c.txt.value_or(TxtRecord{}));
        EXPECT_EQ(peer.endpoint, endpoint);
        EXPECT_EQ(peer.name, "PC 7");
    }
}

// Within one batch, each addition is reported as found and then discovered, and a removal as lost,
// in the order the changes arrive. A key the browser does not know is kept in the record but shows
// in no report.
TEST_F(PeerBrowserRules, AddedServiceIsFoundThenDiscoveredAndARemovedOneIsLost) {
    browser->start();
    ASSERT_EQ(discovery->browseCount(), 1U);
    EXPECT_EQ(discovery->browsedType(0), "_classroom-ctrl._tcp");

    const auto relay =
        service("PC 7", "eth0", TxtRecord{{"role", "relay"}, {"id", "n-7"}, {"extra", "kept"}});
    const auto bare = service("PC 8", "eth0", std::nullopt);
    // Endpoint text has the form name.type.domain.%interface, which is how the callbacks identify
    // a service.
    EXPECT_EQ(deliver(0, {BrowseChange::added(relay), BrowseChange::added(bare),
                          BrowseChange::removed(relay)}),
              (std::vector<std::string>{
                  "found PC 7._classroom-ctrl._tcp.local.%eth0 (PC 7)",
                  "discovered PC 7._classroom-ctrl._tcp.local.%eth0 relay id=n-7",
                  "found PC 8._classroom-ctrl._tcp.local.%eth0 (PC 8)",
                  "discovered PC 8._classroom-ctrl._tcp.local.%eth0 student",
                  "lost PC 7._classroom-ctrl._tcp.local.%eth0",
              }));
}

// A change on the same interface gives at most one discovered report and no found or lost. It is
// reported when the metadata flag is set or when the role, id or any TXT key differs, including
// lost metadata. Nothing is reported when nothing differs.
TEST_F(PeerBrowserRules, ChangeOfTheSameServiceIsReportedOnceAndOnlyWhenSomethingDiffers) {
    const TxtRecord before{{"role", "student"}, {"id", "n-1"}};
    struct Case {
        const char* what;
        std::optional<TxtRecord> after;
        bool metadataChanged;
        std::vector<std::string> expected;
    };
    const std::string student = "discovered PC 1._classroom-ctrl._tcp.local.%eth0 student";
    const Case cases[] = {
        {"metadata flag alone", before, true, {student + " id=n-1"}},
        {"role",
         TxtRecord{{"role", "relay"}, {"id", "n-1"}},
         false,
         {"discovered PC 1._classroom-ctrl._tcp.local.%eth0 relay id=n-1"}},
        {"node ID", TxtRecord{{"role", "student"}, {"id", "n-2"}}, false, {student + " id=n-2"}},
        {"node ID gone", TxtRecord{{"role", "student"}}, false, {student}},
        {"another key",
         TxtRecord{{"role", "student"}, {"id", "n-1"}, {"seat", "4"}},
         false,
         {student + " id=n-1"}},
        {"metadata lost", std::nullopt, false, {student}},
        {"nothing", before, false, {}},
    };
    browser->start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts again from the same before record, so the cases do not depend on one
        // another.
        EXPECT_EQ(deliver(0, {BrowseChange::changed(service("PC 1", "eth0", before),
                                                    service("PC 1", "eth0", c.after),
                                                    c.metadataChanged)}),
                  c.expected);
    }
}

// A change of interface index and name is reported as the old endpoint lost, then the new one
// found and discovered.
TEST_F(PeerBrowserRules, ServiceThatMovesToAnotherInterfaceIsLostThenFoundAgain) {
    browser->start();
    const TxtRecord txt{{"role", "relay"}, {"id", "n-3"}};
    EXPECT_EQ(deliver(0, {BrowseChange::changed(service("PC 3", "eth0", txt, 2),
                                                service("PC 3", "wlan0", txt, 3), false)}),
              (std::vector<std::string>{
                  "lost PC 3._classroom-ctrl._tcp.local.%eth0",
                  "found PC 3._classroom-ctrl._tcp.local.%wlan0 (PC 3)",
                  "discovered PC 3._classroom-ctrl._tcp.local.%wlan0 relay id=n-3",
              }));
}

// A second start cancels the first browse, and only the newest browse's results count. stop
// cancels the current browse and ignores anything it later delivers. Restarting opens browse 2,
// and releasing the browser cancels it.
TEST_F(PeerBrowserRules, ResultsOfAReplacedOrStoppedBrowseAreIgnored) {
    const auto pc = service("PC 4", "eth0", TxtRecord{{"role", "student"}});
    browser->start();
    browser->start();
    ASSERT_EQ(discovery->browseCount(), 2U);
    EXPECT_TRUE(discovery->browseCancelled(0));
    EXPECT_FALSE(discovery->browseCancelled(1));
    EXPECT_TRUE(deliver(0, {BrowseChange::added(pc)}).empty()) << "late result of the first browse";
    // Two events, found then discovered, for the one addition.
    EXPECT_EQ(deliver(1, {BrowseChange::added(pc)}).size(), 2U);

    browser->stop();
    EXPECT_TRUE(discovery->browseCancelled(1));
    EXPECT_TRUE(deliver(1, {BrowseChange::removed(pc)}).empty()) << "result after stop";

    browser->start();
    // A removal on the new browse is reported even though this browse never saw the addition.
    EXPECT_EQ(deliver(2, {BrowseChange::removed(pc)}),
              (std::vector<std::string>{"lost PC 4._classroom-ctrl._tcp.local.%eth0"}));
    browser.reset();
    EXPECT_TRUE(discovery->browseCancelled(2)) << "released with the browser";
}

// Clearing one callback silences only its own reports and leaves its getter empty, while the other
// callbacks keep firing.
TEST_F(PeerBrowserRules, ClearedCallbackStopsOnlyItsOwnDeliveries) {
    browser->start();
    browser->setOnPeerFound(nullptr);
    EXPECT_EQ(
        deliver(0, {BrowseChange::added(service("PC 5", "eth0", TxtRecord{{"role", "teacher"}}))}),
        (std::vector<std::string>{"discovered PC 5._classroom-ctrl._tcp.local.%eth0 teacher"}));
    EXPECT_FALSE(browser->onPeerFound());
    EXPECT_TRUE(browser->onPeerDiscovered());
}

// A failure of the current browse is logged once. After a second start, a failure on the replaced
// browse 0 is neither logged nor allowed to cancel the new browse 1.
TEST_F(PeerBrowserRules, FailureOfTheCurrentBrowseIsLoggedAndOneOfAReplacedBrowseIsNot) {
    const DiagLogTail tail;
    browser->start();
    discovery->fail(0, "first failure");
    discovery->drain(0);
    browser->start();
    discovery->fail(0, "stale failure");
    discovery->drain(0);
    const std::string log = tail.text();
    EXPECT_EQ(occurrences(log, "Browser 發現失敗: first failure\n"), 1U);
    EXPECT_EQ(occurrences(log, "stale failure"), 0U);
    EXPECT_FALSE(discovery->browseCancelled(1))
        << "a failure does not stop the holder's new browse";
}

// After start, the process-wide resolver routes each request to the browser's discovery. The
// answer is passed through unchanged, including nullopt for a service that cannot be resolved, and
// every request records the full instance with interface index and name.
TEST_F(PeerBrowserRules, DiscoveredEndpointIsDialledThroughTheBrowsersDiscovery) {
    browser->start();
    const auto resolver = kalvora::net::serviceResolver();
    ASSERT_TRUE(resolver);
    const ServiceEndpoint endpoint{"PC 6", "_classroom-ctrl._tcp", "local", 5, "veth-a"};

    const auto resolve = [&] {
        std::promise<std::optional<kalvora::net::ResolvedAddress>> answer;
        // The callback captures answer by reference. This is safe only because get() blocks until
        // set_value runs.
        resolver(endpoint, [&](std::optional<kalvora::net::ResolvedAddress> a) {
            answer.set_value(std::move(a));
        });
        return answer.get_future().get();
    };
    discovery->setResolveAnswer(kalvora::platform::ResolvedService{"10.254.7.2", 4477});
    const auto found = resolve();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->host, "10.254.7.2");
    EXPECT_EQ(found->port, 4477);
    discovery->setResolveAnswer(std::nullopt);
    EXPECT_FALSE(resolve()) << "a service that cannot be resolved";

    const auto asked = discovery->resolvedInstances();
    ASSERT_EQ(asked.size(), 2U);
    EXPECT_EQ(asked[0], (kalvora::platform::ServiceInstance{"PC 6", "_classroom-ctrl._tcp", "local",
                                                            5, "veth-a"}));
}
