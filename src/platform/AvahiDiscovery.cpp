/*
 * Implements service discovery over the Avahi client library: browsing for a service type,
 * publishing one service, and a one-shot lookup of an instance's address and port for dialling. A
 * shared Core owns the threaded poll (the event thread), the client connection and its retry
 * timer. It fans the connection's life out to Attachment objects: each browse, publication and
 * lookup registers with it and builds or frees its own Avahi objects as the client connects, the
 * daemon runs or resets, or the connection is lost. All Avahi state is touched under the poll
 * lock, taken through Core::Lock from outside and already held inside callbacks, which
 * CallbackScope marks. Results leave the event thread only through each caller's executor.
 */
#include "platform/AvahiDiscovery.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <net/if.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/DiagLog.hpp"
#include "runtime/IoPool.hpp"
#include "runtime/ThreadName.hpp"

namespace kalvora::platform {

namespace {

using namespace std::chrono_literals;

// Set while this thread runs one of our Avahi callbacks. The event thread holds the poll lock
// then, and taking it again would deadlock.
thread_local bool insideAvahiCallback = false;

class CallbackScope {
  public:
    // Saves the previous flag and restores it on exit, so a nested callback on the same thread
    // leaves it set until the outermost one returns.
    CallbackScope() : previous_(std::exchange(insideAvahiCallback, true)) {}
    ~CallbackScope() { insideAvahiCallback = previous_; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

  private:
    bool previous_;
};

// Lets unique_ptr release an Avahi object with its matching free function; the aliases below pair
// each handle type with its own.
template <auto freeFunction>
struct AvahiFree {
    template <class T>
    void operator()(T* handle) const {
        freeFunction(handle);
    }
};

using ThreadedPollHandle = std::unique_ptr<AvahiThreadedPoll, AvahiFree<avahi_threaded_poll_free>>;
using ClientHandle = std::unique_ptr<AvahiClient, AvahiFree<avahi_client_free>>;
using ServiceBrowserHandle =
    std::unique_ptr<AvahiServiceBrowser, AvahiFree<avahi_service_browser_free>>;
using ServiceResolverHandle =
    std::unique_ptr<AvahiServiceResolver, AvahiFree<avahi_service_resolver_free>>;
using EntryGroupHandle = std::unique_ptr<AvahiEntryGroup, AvahiFree<avahi_entry_group_free>>;
using StringListHandle = std::unique_ptr<AvahiStringList, AvahiFree<avahi_string_list_free>>;
using AvahiText = std::unique_ptr<char, AvahiFree<avahi_free>>;

// A one-shot timer of the Avahi event loop, disarmed until asked to fire.
class PollTimer {
  public:
    // timeout_new with a null time creates the timeout disarmed; if it returns null, every method
    // below does nothing.
    PollTimer(const AvahiPoll* api, AvahiTimeoutCallback callback, void* userdata)
        : api_(api), timeout_(api->timeout_new(api, nullptr, callback, userdata)) {}
    ~PollTimer() {
        if (timeout_ != nullptr)
            api_->timeout_free(timeout_);
    }
    PollTimer(const PollTimer&) = delete;
    PollTimer& operator=(const PollTimer&) = delete;

    void fireAfter(std::chrono::milliseconds delay) {
        if (timeout_ == nullptr)
            return;
        timeval when{};
        // Computes now plus the delay; a zero delay makes the timer due on the event loop's next
        // pass.
        avahi_elapse_time(&when, static_cast<unsigned>(delay.count()), 0);
        api_->timeout_update(timeout_, &when);
    }
    // A null time disarms the timeout without freeing it, so the same timer can be armed again
    // later.
    void disarm() {
        if (timeout_ != nullptr)
            api_->timeout_update(timeout_, nullptr);
    }

  private:
    const AvahiPoll* api_;
    AvahiTimeout* timeout_;
};

// add_pair_arbitrary takes the value as bytes with a length, so a value may hold any bytes,
// including '='. An empty record gives a null list.
StringListHandle toStringList(const TxtRecord& txt) {
    AvahiStringList* list = nullptr;
    for (const auto& [key, value] : txt) {
        list = avahi_string_list_add_pair_arbitrary(
            list, key.c_str(), reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
    }
    // Adding prepends; keep the wire order the map's.
    return StringListHandle(avahi_string_list_reverse(list));
}

TxtRecord fromStringList(AvahiStringList* list) {
    TxtRecord txt;
    for (AvahiStringList* item = list; item != nullptr; item = avahi_string_list_get_next(item)) {
        const std::string_view entry(
            reinterpret_cast<const char*>(avahi_string_list_get_text(item)),
            avahi_string_list_get_size(item));
        const auto equals = entry.find('=');
        const auto key = entry.substr(0, equals);
        // An entry without a key carries nothing (RFC 6763, 6.4); of repeated keys the first
        // counts.
        if (key.empty())
            continue;
        // An entry without '=' is a boolean attribute and gets an empty value. Example: "a=1",
        // "a=2", "flag" and "=x" give {a: "1", flag: ""}.
        txt.emplace(std::string(key), equals == std::string_view::npos
                                          ? std::string()
                                          : std::string(entry.substr(equals + 1)));
    }
    return txt;
}

// An index of zero or below (unspecified) gives an empty name; an index the system cannot name
// falls back to its decimal text.
std::string interfaceName(AvahiIfIndex index) {
    if (index <= 0)
        return {};
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(static_cast<unsigned>(index), name) != nullptr)
        return name;
    return std::to_string(index);
}

std::string addressText(const AvahiAddress& address, AvahiIfIndex index) {
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, &address);
    std::string result = text;
    // fe80::/10 test: first byte 0xfe and the top two bits of the second byte equal to 10, so
    // fe80::1 seen on eth0 becomes "fe80::1%eth0".
    const bool linkLocalV6 = address.proto == AVAHI_PROTO_INET6 &&
                             address.data.ipv6.address[0] == 0xfe &&
                             (address.data.ipv6.address[1] & 0xc0) == 0x80;
    // A link-local address means nothing without the interface it was seen on.
    if (linkLocalV6) {
        const std::string name = interfaceName(index);
        if (!name.empty())
            result += "%" + name;
    }
    return result;
}

// A null domain lets Avahi use its default domain.
const char* domainOrDefault(const std::string& domain) {
    return domain.empty() ? nullptr : domain.c_str();
}

// Whether a failure reported by a browser, resolver or group is only the connection to the
// daemon going away, which the client's own state callback deals with.
bool connectionGone(AvahiClient* client) {
    // A null client counts as gone, so the failure is left to the connection's own handling rather
    // than ending the operation.
    if (client == nullptr)
        return true;
    const AvahiClientState state = avahi_client_get_state(client);
    return state == AVAHI_CLIENT_FAILURE || state == AVAHI_CLIENT_CONNECTING ||
           avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED;
}

// Something built on the client: told when the client can be used and when it is gone.
class Attachment {
  public:
    virtual ~Attachment() = default;
    // Browsing and lookups are possible.
    virtual void clientConnected(AvahiClient* client) = 0;
    // The daemon has settled its host name: publishing is possible.
    virtual void serverRunning(AvahiClient*) {}
    // The daemon is (re)registering its host name: published services must be withdrawn until
    // it runs again.
    virtual void serverResetting() {}
    // Every Avahi object made with the client must be freed now.
    virtual void clientLost() = 0;
    // The daemon became unreachable (false) or reachable (true).
    virtual void availabilityChanged(bool) {}
};

// The event thread, the connection to the daemon and everything attached to it. All of it is
// guarded by the threaded poll's lock, which the event thread holds while it runs callbacks.
class Core {
  public:
    // Fills defaults: a missing log sink writes to the diagnostic log, and a zero or negative
    // retry interval becomes 5 s.
    explicit Core(AvahiDiscoveryOptions options) : options_(std::move(options)) {
        if (!options_.log)
            options_.log = [](std::string_view line) { runtime::DiagLog::log(line); };
        if (options_.retryInterval <= 0ms)
            options_.retryInterval = 5000ms;
    }

    ~Core() {
        // The event thread cannot stop itself, so from inside a callback it is left running. Owned
        // lookups and timers are freed before the client, and the client before the poll they were
        // made from.
        if (poll_ && !insideAvahiCallback)
            avahi_threaded_poll_stop(poll_.get());
        owned_.clear();
        attachments_.clear();
        nameTimer_.reset();
        retryTimer_.reset();
        client_.reset();
        poll_.reset();
    }

    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    class Lock {
      public:
        // Inside a callback the event thread already holds the poll lock, so this Lock takes
        // nothing and releases nothing.
        explicit Lock(Core& core) : core_(core) {
            if (insideAvahiCallback)
                return;
            if (core_.poll_) {
                avahi_threaded_poll_lock(core_.poll_.get());
            } else {
                // Before the event thread exists, or after it failed to start, a plain mutex
                // serializes callers instead of the poll lock.
                core_.fallbackMutex_.lock();
            }
            held_ = true;
        }
        ~Lock() {
            if (!held_)
                return;
            if (core_.poll_) {
                avahi_threaded_poll_unlock(core_.poll_.get());
            } else {
                core_.fallbackMutex_.unlock();
            }
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        Core& core_;
        bool held_ = false;
    };

    // Starts the event thread and the first connection attempt, once, on first use.
    void ensureStarted() {
        std::call_once(started_, [this] {
            // Everything is made before the thread starts, so no lock is needed here. connect may
            // already report a state synchronously and set live_, which is why a failed start
            // clears live_ along with the rest; with poll_ null, later Locks fall back to the
            // mutex and no client is ever seen.
            poll_.reset(avahi_threaded_poll_new());
            if (!poll_) {
                log("Avahi 事件執行緒無法建立，服務探索停用");
                return;
            }
            const AvahiPoll* api = avahi_threaded_poll_get(poll_.get());
            retryTimer_.emplace(api, &Core::retryCallback, this);
            nameTimer_.emplace(api, &Core::nameCallback, this);
            // Due at once: the first callback on the event thread names that thread.
            nameTimer_->fireAfter(0ms);
            connect();
            if (avahi_threaded_poll_start(poll_.get()) < 0) {
                log("Avahi 事件執行緒無法啟動，服務探索停用");
                nameTimer_.reset();
                retryTimer_.reset();
                client_.reset();
                live_ = nullptr;
                poll_.reset();
            }
        });
    }

    // The rest: with a Lock held.

    void attach(Attachment* attachment) {
        // A newcomer is brought up to date at once, in the same order the Core announces changes:
        // the known reachability, then the live client, then that the server runs.
        attachments_.insert(attachment);
        if (reachable_)
            attachment->availabilityChanged(*reachable_);
        if (live_ == nullptr)
            return;
        attachment->clientConnected(live_);
        if (serverRunning_)
            attachment->serverRunning(live_);
    }

    void detach(Attachment* attachment) { attachments_.erase(attachment); }

    // Takes ownership of an attachment that ends itself with dismiss().
    Attachment* adopt(std::unique_ptr<Attachment> attachment) {
        // The attachment is also inserted into the notification set, so it hears clientLost like
        // any other.
        Attachment* raw = attachment.get();
        owned_.emplace(raw, std::move(attachment));
        attachments_.insert(raw);
        return raw;
    }

    // Erasing from owned_ destroys the attachment, so the caller must not touch it afterwards.
    void dismiss(Attachment* attachment) {
        attachments_.erase(attachment);
        owned_.erase(attachment);
    }

    AvahiClient* liveClient() const { return live_; }
    const AvahiPoll* pollApi() const {
        return poll_ ? avahi_threaded_poll_get(poll_.get()) : nullptr;
    }
    std::chrono::milliseconds retryInterval() const { return options_.retryInterval; }
    void log(const std::string& line) const { options_.log(line); }

  private:
    // Static trampolines for the C callbacks: userdata is the Core, and the scope marks the thread
    // as inside a callback for the call.
    static void clientCallback(AvahiClient* client, AvahiClientState state, void* userdata) {
        CallbackScope scope;
        static_cast<Core*>(userdata)->onClientState(client, state);
    }

    static void retryCallback(AvahiTimeout*, void* userdata) {
        CallbackScope scope;
        static_cast<Core*>(userdata)->reconnect();
    }

    static void nameCallback(AvahiTimeout*, void* userdata) {
        CallbackScope scope;
        runtime::setCurrentThreadName("kalvora.avahi");
        // Disarmed after one run, so the thread is named once.
        static_cast<Core*>(userdata)->nameTimer_->disarm();
    }

    void onClientState(AvahiClient* client, AvahiClientState state) {
        // A client being freed may still report; only the current one (or the one being made,
        // before avahi_client_new has returned) counts.
        if (client == discarding_ || (client_ && client != client_.get()))
            return;
        switch (state) {
            // Running and registering both mean the client is connected. Only running allows
            // publishing, while registering or a host-name collision makes publications withdraw.
            // becameConnected comes first so attachments hear clientConnected before the server
            // state.
            case AVAHI_CLIENT_S_RUNNING:
                becameConnected(client);
                serverRunning_ = true;
                for (Attachment* a : snapshot())
                    a->serverRunning(client);
                break;
            case AVAHI_CLIENT_S_REGISTERING:
            case AVAHI_CLIENT_S_COLLISION:
                becameConnected(client);
                serverRunning_ = false;
                for (Attachment* a : snapshot())
                    a->serverResetting();
                break;
            case AVAHI_CLIENT_CONNECTING:
                // The bus is there but the daemon is not; the client library watches for it.
                lose();
                reportOutage(avahi_strerror(AVAHI_ERR_NO_DAEMON));
                break;
            case AVAHI_CLIENT_FAILURE: {
                // Read before lose() clears live_.
                const bool wasConnected = live_ != nullptr;
                const int error = avahi_client_errno(client);
                lose();
                reportOutage(avahi_strerror(error));
                // Freed from the timer, never here: this may run inside avahi_client_new. A
                // session that worked is retried at once (the daemon restarting); anything else
                // waits, so a broken bus is not hammered.
                if (retryTimer_)
                    retryTimer_->fireAfter(wasConnected ? 0ms : options_.retryInterval);
                break;
            }
        }
    }

    void becameConnected(AvahiClient* client) {
        // Only the first connected state of a client is announced; later switches between running
        // and registering leave live_ as it is.
        if (live_ == client)
            return;
        live_ = client;
        if (outageReported_) {
            outageReported_ = false;
            log("已重新連線到 avahi-daemon");
        }
        setReachable(true);
        for (Attachment* a : snapshot())
            a->clientConnected(client);
    }

    // Attachments free their Avahi objects in clientLost while the client they were made from
    // still exists.
    void lose() {
        serverRunning_ = false;
        if (live_ == nullptr)
            return;
        live_ = nullptr;
        for (Attachment* a : snapshot())
            a->clientLost();
    }

    void setReachable(bool reachable) {
        // An empty optional never equals a bool, so the first report always reaches the
        // attachments.
        if (reachable_ == reachable)
            return;
        reachable_ = reachable;
        for (Attachment* a : snapshot())
            a->availabilityChanged(reachable);
    }

    void reportOutage(const std::string& reason) {
        setReachable(false);
        // Only the first failure of an outage is logged; becameConnected clears the flag and logs
        // the recovery once.
        if (outageReported_)
            return;
        outageReported_ = true;
        log("無法連線到 avahi-daemon，將在背景持續重試: " + reason);
    }

    void connect() {
        int error = 0;
        AvahiClient* client =
            avahi_client_new(avahi_threaded_poll_get(poll_.get()), AVAHI_CLIENT_NO_FAIL,
                             &Core::clientCallback, this, &error);
        if (client == nullptr) {
            // Typically no system bus at all: AVAHI_CLIENT_NO_FAIL only covers a missing daemon.
            reportOutage(avahi_strerror(error));
            retryTimer_->fireAfter(options_.retryInterval);
            return;
        }
        // client_ is set only after avahi_client_new returns, which is why onClientState accepts
        // reports while client_ is still empty.
        client_.reset(client);
    }

    void reconnect() {
        // Runs from the retry timer on the event thread. Attachments hear clientLost before the
        // old client is freed, and discarding_ names that client so its last state reports are
        // ignored.
        retryTimer_->disarm();
        lose();
        discarding_ = client_.release();
        if (discarding_ != nullptr)
            avahi_client_free(discarding_);
        discarding_ = nullptr;
        connect();
    }

    // A copy, because a notified attachment may detach or dismiss itself during the loop; an
    // AvahiLookup's clientLost does exactly that.
    std::vector<Attachment*> snapshot() const { return {attachments_.begin(), attachments_.end()}; }

    AvahiDiscoveryOptions options_;
    std::once_flag started_;
    std::mutex fallbackMutex_;  // stands in for the poll lock when no event thread could be made
    ThreadedPollHandle poll_;
    std::optional<PollTimer> retryTimer_;
    // Unknown until the first connection attempt settles.
    std::optional<bool> reachable_;
    std::optional<PollTimer> nameTimer_;
    ClientHandle client_;
    AvahiClient* live_ = nullptr;  // client_ while it is connected to the daemon
    // Non-null only while reconnect frees the old client.
    AvahiClient* discarding_ = nullptr;
    bool serverRunning_ = false;
    bool outageReported_ = false;
    std::set<Attachment*> attachments_;
    // Attachments the Core owns, keyed by the same pointer as in attachments_.
    std::map<Attachment*, std::unique_ptr<Attachment>> owned_;
};

// One browse of a service type. It keeps an Entry per service instance and interface, opens a
// resolver for each Entry's TXT record, and reports added, changed and removed instances through
// the caller's executor. The constructor and destructor take the Core lock; every other member
// runs on the event thread.
class AvahiBrowse final : public BrowseOperation, private Attachment {
  public:
    AvahiBrowse(std::shared_ptr<Core> core, std::string type, runtime::Executor deliver,
                BrowseHandlers handlers)
        : core_(std::move(core)),
          type_(std::move(type)),
          deliver_(std::move(deliver)),
          handlers_(std::move(handlers)) {
        // attach may call clientConnected at once, which creates the browser, so the lock must
        // already be held.
        Core::Lock lock(*core_);
        core_->attach(this);
    }

    ~AvahiBrowse() override {
        // Detaching first stops further notifications. The entries go before the browser, freeing
        // their resolvers and retry timers.
        Core::Lock lock(*core_);
        core_->detach(this);
        entries_.clear();
        browser_.reset();
    }

    AvahiBrowse(const AvahiBrowse&) = delete;
    AvahiBrowse& operator=(const AvahiBrowse&) = delete;

  private:
    // Avahi reports a service once per interface and IP protocol; an instance is one interface.
    struct Key {
        AvahiIfIndex interfaceIndex;
        std::string name;
        std::string type;
        std::string domain;
        auto operator<=>(const Key&) const = default;
    };

    // Held by unique_ptr so its address, given to Avahi as userdata of its resolver and retry
    // timer, stays fixed while the map changes.
    struct Entry {
        AvahiBrowse* owner = nullptr;
        Key key;
        BrowseResult result;
        std::set<AvahiProtocol> protocols;  // the IP protocols it is seen over
        // The protocol the open resolver runs over, so removing that protocol restarts the
        // resolver over another.
        AvahiProtocol resolverProtocol = AVAHI_PROTO_UNSPEC;
        // Kept open: Avahi reports every later change of the TXT record through it.
        ServiceResolverHandle resolver;
        std::unique_ptr<PollTimer> retry;
        // True while a retry is pending, so a browse event in the meantime does not open a second
        // resolver.
        bool retryArmed = false;
        bool reported = false;  // the holder has been told it was added
        bool seen = true;       // seen since the connection to the daemon came back
    };

    void clientConnected(AvahiClient* client) override {
        // The browser lives until the client is lost; a browse that failed keeps its failure and
        // never browses again.
        client_ = client;
        if (failed_ || browser_)
            return;
        browser_.reset(avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                 type_.c_str(), nullptr, AvahiLookupFlags(0),
                                                 &AvahiBrowse::browseCallback, this));
        if (!browser_)
            fail(avahi_strerror(avahi_client_errno(client)));
    }

    void clientLost() override {
        browser_.reset();
        client_ = nullptr;
        // The services are probably all still there: keep what was reported and settle it once
        // the daemon is back, rather than dropping every peer over a daemon restart.
        for (auto it = entries_.begin(); it != entries_.end();) {
            Entry& e = *it->second;
            // The holder never heard of an unreported entry, so it can simply be dropped.
            if (!e.reported) {
                it = entries_.erase(it);
                continue;
            }
            e.resolver.reset();
            e.retry.reset();
            e.retryArmed = false;
            e.protocols.clear();
            e.seen = false;
            ++it;
        }
        // Settled at the next ALL_FOR_NOW after the reconnect; with nothing kept there is nothing
        // to settle.
        reconciling_ = !entries_.empty();
    }

    static void browseCallback(AvahiServiceBrowser*, AvahiIfIndex interfaceIndex,
                               AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                               const char* type, const char* domain, AvahiLookupResultFlags,
                               void* userdata) {
        CallbackScope scope;
        auto* self = static_cast<AvahiBrowse*>(userdata);
        // Each NEW or REMOVE names one interface and one protocol, so a service seen over IPv4 and
        // IPv6 on one interface becomes one Key with two protocols.
        switch (event) {
            case AVAHI_BROWSER_NEW:
                self->serviceAppeared({interfaceIndex, name, type, domain}, protocol);
                break;
            case AVAHI_BROWSER_REMOVE:
                self->serviceVanished({interfaceIndex, name, type, domain}, protocol);
                break;
            case AVAHI_BROWSER_ALL_FOR_NOW:
                self->reconcile();
                break;
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
                break;
            case AVAHI_BROWSER_FAILURE:
                // A failure caused by the connection going away is handled through clientLost, and
                // the browse continues after reconnecting.
                if (connectionGone(self->client_))
                    return;
                self->fail(avahi_strerror(avahi_client_errno(self->client_)));
                break;
        }
    }

    static void resolveCallback(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol,
                                AvahiResolverEvent event, const char*, const char*, const char*,
                                const char*, const AvahiAddress*, std::uint16_t,
                                AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
        CallbackScope scope;
        auto& entry = *static_cast<Entry*>(userdata);
        entry.owner->resolved(entry, event, txt);
    }

    static void retryCallback(AvahiTimeout*, void* userdata) {
        CallbackScope scope;
        auto& entry = *static_cast<Entry*>(userdata);
        // Cleared before startResolver, which may arm the timer again through resolveFailed.
        entry.retryArmed = false;
        entry.retry->disarm();
        entry.owner->startResolver(entry);
    }

    void serviceAppeared(const Key& key, AvahiProtocol protocol) {
        // A new key gets an empty slot that is filled once. A known instance seen over another
        // protocol only gains that protocol; after a reconnect this also marks a kept entry as
        // seen and reopens its resolver.
        auto& slot = entries_[key];
        if (!slot) {
            slot = std::make_unique<Entry>();
            slot->owner = this;
            slot->key = key;
            slot->result.service = {key.name, key.type, key.domain, key.interfaceIndex,
                                    interfaceName(key.interfaceIndex)};
        }
        Entry& e = *slot;
        e.protocols.insert(protocol);
        e.seen = true;
        if (!e.resolver && !e.retryArmed)
            startResolver(e);
    }

    void serviceVanished(const Key& key, AvahiProtocol protocol) {
        const auto it = entries_.find(key);
        if (it == entries_.end())
            return;
        Entry& e = *it->second;
        e.protocols.erase(protocol);
        // An instance vanishes only with its last protocol: seen over IPv4 and IPv6, a REMOVE for
        // IPv6 keeps it, and its resolver restarts only if it ran over IPv6.
        if (!e.protocols.empty()) {
            if (e.resolver && e.resolverProtocol == protocol) {
                e.resolver.reset();
                startResolver(e);
            }
            return;
        }
        if (e.reported)
            report({BrowseChange::removed(e.result)});
        entries_.erase(it);
    }

    // After a reconnection the daemon has now told everything it knows: what it did not
    // mention is gone.
    void reconcile() {
        // Only the first ALL_FOR_NOW after a reconnect settles anything; outside reconciliation
        // every entry counts as seen.
        if (!reconciling_)
            return;
        reconciling_ = false;
        std::vector<BrowseChange> gone;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second->seen) {
                ++it;
                continue;
            }
            if (it->second->reported)
                gone.push_back(BrowseChange::removed(it->second->result));
            it = entries_.erase(it);
        }
        if (!gone.empty())
            report(std::move(gone));
    }

    void startResolver(Entry& e) {
        // With no client or no protocol this waits: after a reconnect the next NEW event for the
        // instance opens the resolver.
        if (client_ == nullptr || e.protocols.empty())
            return;
        // The set is ordered, so the smallest protocol value is used.
        e.resolverProtocol = *e.protocols.begin();
        // Only the TXT record is wanted here; the address is looked up when the service is
        // dialled, so an address that changes later is still found.
        e.resolver.reset(avahi_service_resolver_new(
            client_, e.key.interfaceIndex, e.resolverProtocol, e.key.name.c_str(),
            e.key.type.c_str(), e.key.domain.c_str(), AVAHI_PROTO_UNSPEC, AVAHI_LOOKUP_NO_ADDRESS,
            &AvahiBrowse::resolveCallback, &e));
        if (!e.resolver)
            resolveFailed(e);
    }

    void resolved(Entry& e, AvahiResolverEvent event, AvahiStringList* txt) {
        if (event == AVAHI_RESOLVER_FAILURE) {
            if (connectionGone(client_))
                return;
            resolveFailed(e);
            return;
        }
        // The first success reports the instance as added with its record. Later answers from the
        // still-open resolver report a change only when the record differs, so repeated identical
        // answers stay silent.
        TxtRecord record = fromStringList(txt);
        if (!e.reported) {
            e.reported = true;
            e.result.txt = std::move(record);
            report({BrowseChange::added(e.result)});
            return;
        }
        if (e.result.txt == record)
            return;
        // A copy of the old result, so the holder gets both the record before and the record
        // after.
        BrowseResult before = e.result;
        e.result.txt = std::move(record);
        report({BrowseChange::changed(std::move(before), e.result, true)});
    }

    // The service answers its name but not its TXT record (lost packets, a responder in
    // trouble): show it without metadata rather than not at all, and ask again later.
    void resolveFailed(Entry& e) {
        e.resolver.reset();
        if (!e.reported) {
            e.reported = true;
            // An empty optional means no metadata, which differs from an empty record.
            e.result.txt.reset();
            report({BrowseChange::added(e.result)});
        }
        // The timer is made once per entry and armed again after each failure, so a failing
        // resolve is retried every retryInterval until it succeeds or the entry goes.
        if (!e.retry)
            e.retry =
                std::make_unique<PollTimer>(core_->pollApi(), &AvahiBrowse::retryCallback, &e);
        e.retry->fireAfter(core_->retryInterval());
        e.retryArmed = true;
    }

    void availabilityChanged(bool reachable) override {
        // The handler is copied into the task rather than reached through this, so the task does
        // not depend on this browse still existing when the executor runs it.
        deliver_([onAvailability = handlers_.onAvailability, reachable] {
            if (onAvailability)
                onAvailability(reachable);
        });
    }

    void fail(const std::string& error) {
        // A failure is final: failed_ keeps clientConnected from making a new browser, and the
        // dropped entries are not reported as removed.
        failed_ = true;
        browser_.reset();
        entries_.clear();
        reconciling_ = false;
        deliver_([onFailure = handlers_.onFailure, error] {
            if (onFailure)
                onFailure(error);
        });
    }

    void report(std::vector<BrowseChange> changes) {
        deliver_([onChanges = handlers_.onChanges, changes = std::move(changes)] {
            if (onChanges)
                onChanges(changes);
        });
    }

    const std::shared_ptr<Core> core_;
    const std::string type_;
    const runtime::Executor deliver_;
    const BrowseHandlers handlers_;
    AvahiClient* client_ = nullptr;
    ServiceBrowserHandle browser_;
    bool failed_ = false;
    bool reconciling_ = false;
    std::map<Key, std::unique_ptr<Entry>> entries_;
};

// Publishes one service. It registers once the daemon runs, withdraws while the daemon resets its
// host name, takes an alternative name on a collision, and pushes TXT updates to the committed
// registration.
class AvahiPublication final : public ServicePublication, private Attachment {
  public:
    AvahiPublication(std::shared_ptr<Core> core, ServiceRegistration registration,
                     runtime::Executor deliver, std::function<void(const std::string&)> onFailure)
        : core_(std::move(core)),
          registration_(std::move(registration)),
          name_(registration_.name),
          deliver_(std::move(deliver)),
          onFailure_(std::move(onFailure)) {
        // attach may call serverRunning at once, which registers, so the lock must already be
        // held.
        Core::Lock lock(*core_);
        core_->attach(this);
    }

    ~AvahiPublication() override {
        Core::Lock lock(*core_);
        core_->detach(this);
        group_.reset();
    }

    AvahiPublication(const AvahiPublication&) = delete;
    AvahiPublication& operator=(const AvahiPublication&) = delete;

    void replaceTxt(const TxtRecord& txt) override {
        Core::Lock lock(*core_);
        // Stored first so a later registration carries it; a committed group is then updated in
        // place, and a failed update ends the publication.
        registration_.txt = txt;
        // Not registered yet (or withdrawn for now): the next registration carries it.
        if (!group_ || !added_ || failed_)
            return;
        const StringListHandle list = toStringList(txt);
        const int result = avahi_entry_group_update_service_txt_strlst(
            group_.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name_.c_str(),
            registration_.type.c_str(), nullptr, list.get());
        if (result < 0)
            fail(avahi_strerror(result));
    }

  private:
    // Enough for any sane number of machines sharing one name.
    static constexpr int maxRenames = 64;

    // Publishing waits for serverRunning; a bare connection only records the client.
    void clientConnected(AvahiClient* client) override { client_ = client; }

    void serverRunning(AvahiClient* client) override {
        client_ = client;
        registerService();
    }

    void serverResetting() override {
        // The group object is kept for reuse, and registerService adds the service again when the
        // server runs.
        if (group_)
            avahi_entry_group_reset(group_.get());
        added_ = false;
    }

    void clientLost() override {
        // The group was made with the lost client, so it is freed with it.
        group_.reset();
        client_ = nullptr;
        added_ = false;
    }

    void registerService() {
        // Returns early when failed, already committed or without a client.
        if (failed_ || added_ || client_ == nullptr)
            return;
        if (!group_) {
            group_.reset(avahi_entry_group_new(client_, &AvahiPublication::groupCallback, this));
            if (!group_) {
                fail(avahi_strerror(avahi_client_errno(client_)));
                return;
            }
        }
        // Built once and reused for every renamed attempt.
        const StringListHandle list = toStringList(registration_.txt);
        for (int renames = 0;; ++renames) {
            const int result = avahi_entry_group_add_service_strlst(
                group_.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                name_.c_str(), registration_.type.c_str(), nullptr, nullptr, registration_.port,
                list.get());
            // A name collision at add time takes the next alternative and tries again, up to
            // maxRenames times; past that, or on any other error, the publication fails.
            if (result == AVAHI_ERR_COLLISION && renames < maxRenames) {
                rename();
                continue;
            }
            if (result < 0) {
                fail(avahi_strerror(result));
                return;
            }
            break;
        }
        if (const int result = avahi_entry_group_commit(group_.get()); result < 0) {
            fail(avahi_strerror(result));
            return;
        }
        // Set only after a successful commit, so replaceTxt updates a group that has really been
        // committed.
        added_ = true;
    }

    static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        CallbackScope scope;
        static_cast<AvahiPublication*>(userdata)->groupState(group, state);
    }

    void groupState(AvahiEntryGroup* group, AvahiEntryGroupState state) {
        switch (state) {
            // Same name taken on the network after commit: the group is emptied and the service
            // added again under the alternative name.
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Another machine has the name: take the next alternative, as any mDNS
                // responder would, so this one stays reachable.
                rename();
                avahi_entry_group_reset(group);
                added_ = false;
                registerService();
                break;
            case AVAHI_ENTRY_GROUP_FAILURE: {
                AvahiClient* client = avahi_entry_group_get_client(group);
                // A failure caused by the connection going away is left to clientLost and the next
                // serverRunning.
                if (connectionGone(client))
                    return;
                fail(avahi_strerror(avahi_client_errno(client)));
                break;
            }
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING:
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                break;
        }
    }

    void rename() {
        // Derives the next candidate from the current name, so repeated collisions step through
        // successive alternatives. If it returns null, the name stays and the add is tried again
        // with it.
        const AvahiText alternative(avahi_alternative_service_name(name_.c_str()));
        if (!alternative)
            return;
        core_->log("服務名稱「" + name_ + "」已被使用，改用「" + alternative.get() + "」");
        name_ = alternative.get();
    }

    void fail(const std::string& error) {
        // failed_ stops every later registration and TXT update.
        failed_ = true;
        deliver_([onFailure = onFailure_, error] {
            if (onFailure)
                onFailure(error);
        });
    }

    const std::shared_ptr<Core> core_;
    ServiceRegistration registration_;
    std::string
        name_;  // the registered name: the requested one, or its alternative after a collision
    const runtime::Executor deliver_;
    const std::function<void(const std::string&)> onFailure_;
    AvahiClient* client_ = nullptr;
    EntryGroupHandle group_;
    bool added_ = false;  // the service is in the group and committed
    bool failed_ = false;
};

// One lookup of a service's address and port for dialling. Owned by the core; ends itself.
class AvahiLookup final : public Attachment {
  public:
    AvahiLookup(Core& core, ServiceInstance instance, runtime::Executor deliver,
                std::function<void(std::optional<ResolvedService>)> done)
        : core_(core),
          instance_(std::move(instance)),
          deliver_(std::move(deliver)),
          done_(std::move(done)) {}

    // Called by AvahiDiscovery::resolve after adopt and under the Core lock; a negative interface
    // index means any interface. If the resolver cannot be made, finish runs at once and deletes
    // this object, so the caller must not use it after this call.
    void begin(AvahiClient* client) {
        resolver_.reset(avahi_service_resolver_new(
            client, instance_.interfaceIndex < 0 ? AVAHI_IF_UNSPEC : instance_.interfaceIndex,
            AVAHI_PROTO_UNSPEC, instance_.name.c_str(), instance_.type.c_str(),
            domainOrDefault(instance_.domain), AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0),
            &AvahiLookup::callback, this));
        if (!resolver_)
            finish(std::nullopt);
    }

  private:
    void clientConnected(AvahiClient*) override {}
    // A lost connection ends the lookup without a result.
    void clientLost() override { finish(std::nullopt); }

    static void callback(AvahiServiceResolver*, AvahiIfIndex interfaceIndex, AvahiProtocol,
                         AvahiResolverEvent event, const char*, const char*, const char*,
                         const char*, const AvahiAddress* address, std::uint16_t port,
                         AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
        CallbackScope scope;
        auto* self = static_cast<AvahiLookup*>(userdata);
        // Only a found address counts. Any other event, including a failure, ends the lookup with
        // no result; one answer is enough in either case.
        if (event == AVAHI_RESOLVER_FOUND && address != nullptr) {
            self->finish(ResolvedService{addressText(*address, interfaceIndex), port});
        } else {
            self->finish(std::nullopt);
        }
    }

    // Deletes this object.
    void finish(std::optional<ResolvedService> result) {
        // Posted before dismiss destroys this object, so done_ and the result are copied into the
        // task.
        deliver_([done = done_, result = std::move(result)] {
            if (done)
                done(result);
        });
        resolver_.reset();
        core_.dismiss(this);
    }

    Core& core_;
    const ServiceInstance instance_;
    const runtime::Executor deliver_;
    const std::function<void(std::optional<ResolvedService>)> done_;
    ServiceResolverHandle resolver_;
};

class AvahiDiscovery final : public Discovery {
  public:
    // Each instance owns its own Core and therefore its own event thread and daemon connection.
    explicit AvahiDiscovery(AvahiDiscoveryOptions options)
        : core_(std::make_shared<Core>(std::move(options))) {}

    std::unique_ptr<BrowseOperation> browse(const std::string& type, runtime::Executor deliver,
                                            BrowseHandlers handlers) override {
        // Each entry point starts the Core on first use.
        core_->ensureStarted();
        return std::make_unique<AvahiBrowse>(core_, type, std::move(deliver), std::move(handlers));
    }

    std::unique_ptr<ServicePublication> publish(
        const ServiceRegistration& registration, runtime::Executor deliver,
        std::function<void(const std::string&)> onFailure) override {
        core_->ensureStarted();
        return std::make_unique<AvahiPublication>(core_, registration, std::move(deliver),
                                                  std::move(onFailure));
    }

    void resolve(const ServiceInstance& instance, runtime::Executor deliver,
                 std::function<void(std::optional<ResolvedService>)> done) override {
        core_->ensureStarted();
        // Held for the whole call, so the client read here stays live while the lookup is made and
        // begun.
        Core::Lock lock(*core_);
        AvahiClient* client = core_->liveClient();
        if (client == nullptr) {
            // Without a live client the caller still hears "no result" through its executor, never
            // directly from this call.
            deliver([done = std::move(done)] {
                if (done)
                    done(std::nullopt);
            });
            return;
        }
        auto lookup =
            std::make_unique<AvahiLookup>(*core_, instance, std::move(deliver), std::move(done));
        auto* raw = lookup.get();
        // Adopted before begin, so a finish that happens inside begin can dismiss it.
        core_->adopt(std::move(lookup));
        raw->begin(client);
    }

  private:
    const std::shared_ptr<Core> core_;
};

}  // namespace

// Default options are filled in by Core: the diagnostic log and a 5 s retry interval.
std::shared_ptr<Discovery> makeAvahiDiscovery(AvahiDiscoveryOptions options) {
    return std::make_shared<AvahiDiscovery>(std::move(options));
}

std::shared_ptr<Discovery> systemDiscovery() {
    // The event thread hands results to serial queues and writes to the diagnostic log; making
    // both first means they are torn down after it at exit.
    (void)runtime::IoPool::shared();
    (void)runtime::DiagLog::logFile();
    // A function-local static: made once even under concurrent first calls, and shared by every
    // caller.
    static const std::shared_ptr<Discovery> instance = makeAvahiDiscovery();
    return instance;
}

}  // namespace kalvora::platform
