// Browsing one service type through avahi-daemon: results per interface, resolved TXT records,
// and the reconciliation after the daemon comes back.
#include "platform/avahi/AvahiClientCore.hpp"

namespace kalvora::platform::avahi {

namespace {

// Browses one service type on the shared avahi-daemon connection and turns Avahi's per-interface,
// per-protocol events into added, changed and removed BrowseChanges posted on `deliver_`. Each
// instance is one Entry keyed by interface, name, type and domain, holding the set of IP protocols
// it is seen over and a TXT-only resolver kept open for later TXT updates. When the daemon
// connection drops, reported entries are kept but marked unseen; the ALL_FOR_NOW that follows
// reconnection removes whatever was not seen again. A browser failure drops everything, reports
// once through onFailure and never browses again.
class AvahiBrowse final : public BrowseOperation, private Attachment {
  public:
    // Every member is set before attach(), because attach() may call availabilityChanged() and
    // clientConnected() on this at once, so the browser can start inside the constructor.
    AvahiBrowse(std::shared_ptr<Core> core, std::string type, runtime::Executor deliver,
                BrowseHandlers handlers)
        : core_(std::move(core)),
          type_(std::move(type)),
          deliver_(std::move(deliver)),
          handlers_(std::move(handlers)) {
        Core::Lock lock(*core_);
        core_->attach(this);
    }

    ~AvahiBrowse() override {
        // The lock keeps Avahi callbacks out while the browse is torn down; detaching first stops
        // the core calling back, and clearing entries frees their resolvers and retry timers,
        // whose userdata point into those entries.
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
        // The map orders keys by interface index first, then name, type and domain.
        auto operator<=>(const Key&) const = default;
    };

    struct Entry {
        // The static resolve and retry callbacks receive the Entry as userdata and reach the
        // browse through this.
        AvahiBrowse* owner = nullptr;
        Key key;
        BrowseResult result;
        std::set<AvahiProtocol> protocols;  // the IP protocols it is seen over
        // The protocol the current resolver was opened over; serviceVanished() restarts the
        // resolver when that protocol goes away.
        AvahiProtocol resolverProtocol = AVAHI_PROTO_UNSPEC;
        // Kept open: Avahi reports every later change of the TXT record through it.
        ServiceResolverHandle resolver;
        std::unique_ptr<PollTimer> retry;
        // True while the retry timer is pending, so serviceAppeared() does not open a second
        // resolver.
        bool retryArmed = false;
        bool reported = false;  // the holder has been told it was added
        bool seen = true;       // seen since the connection to the daemon came back
    };

    void clientConnected(AvahiClient* client) override {
        client_ = client;
        // After a failure no browser is ever made again; browser_ is reset in clientLost(), so a
        // reconnection gets a fresh one.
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
        // Reconciliation is only wanted when kept entries remain to be settled; reconcile() does
        // nothing otherwise.
        reconciling_ = !entries_.empty();
    }

    static void browseCallback(AvahiServiceBrowser*, AvahiIfIndex interfaceIndex,
                               AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                               const char* type, const char* domain, AvahiLookupResultFlags,
                               void* userdata) {
        // The event thread holds the poll lock here; the scope makes any Core::Lock taken inside
        // skip locking.
        CallbackScope scope;
        auto* self = static_cast<AvahiBrowse*>(userdata);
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
                // A failure caused only by the connection going away is left to the core's client
                // state handling, which calls clientLost().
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
        // The Entry sits behind a unique_ptr in the map, so the address handed to Avahi stays
        // fixed for as long as the entry exists.
        auto& entry = *static_cast<Entry*>(userdata);
        entry.owner->resolved(entry, event, txt);
    }

    static void retryCallback(AvahiTimeout*, void* userdata) {
        CallbackScope scope;
        auto& entry = *static_cast<Entry*>(userdata);
        // The flag is cleared before startResolver() so that a further failure can arm the timer
        // again.
        entry.retryArmed = false;
        entry.retry->disarm();
        entry.owner->startResolver(entry);
    }

    void serviceAppeared(const Key& key, AvahiProtocol protocol) {
        // operator[] inserts an empty slot for a new key, which is filled just below.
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
        // A service seen over IPv4 and then IPv6 on one interface shares one Entry with protocols
        // {IPv4, IPv6} and a single resolver; the second sighting only adds to the set.
        if (!e.resolver && !e.retryArmed)
            startResolver(e);
    }

    void serviceVanished(const Key& key, AvahiProtocol protocol) {
        const auto it = entries_.find(key);
        if (it == entries_.end())
            return;
        Entry& e = *it->second;
        e.protocols.erase(protocol);
        // While other protocols still carry the instance it stays listed; the resolver is reopened
        // only if it was bound to the protocol that vanished.
        if (!e.protocols.empty()) {
            if (e.resolver && e.resolverProtocol == protocol) {
                e.resolver.reset();
                startResolver(e);
            }
            return;
        }
        // An entry never reported as added disappears without a removal.
        if (e.reported)
            report({BrowseChange::removed(e.result)});
        entries_.erase(it);
    }

    // After a reconnection the daemon has now told everything it knows: what it did not
    // mention is gone.
    void reconcile() {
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
        // Without a client there is nothing to resolve; clientLost() emptied the protocols, so
        // resolving resumes when the service is announced again.
        if (client_ == nullptr || e.protocols.empty())
            return;
        // The lowest-valued protocol in the set is used.
        e.resolverProtocol = *e.protocols.begin();
        // Only the TXT record is wanted here; the address is looked up when the service is
        // dialled, so an address that changes later is still found.
        e.resolver.reset(avahi_service_resolver_new(
            client_, e.key.interfaceIndex, e.resolverProtocol, e.key.name.c_str(),
            e.key.type.c_str(), e.key.domain.c_str(), AVAHI_PROTO_UNSPEC, AVAHI_LOOKUP_NO_ADDRESS,
            &AvahiBrowse::resolveCallback, &e));
        // A resolver that cannot be created is handled like one that failed: the entry is shown
        // without TXT and retried.
        if (!e.resolver)
            resolveFailed(e);
    }

    void resolved(Entry& e, AvahiResolverEvent event, AvahiStringList* txt) {
        if (event == AVAHI_RESOLVER_FAILURE) {
            // A failure caused by losing the daemon is not retried here; clientLost() resets the
            // resolver and the reconnection starts it again.
            if (connectionGone(client_))
                return;
            resolveFailed(e);
            return;
        }
        TxtRecord record = fromStringList(txt);
        // The first answer reports the entry as added with its TXT; later answers, which Avahi
        // sends when the TXT changes, report a change only if the record differs.
        if (!e.reported) {
            e.reported = true;
            e.result.txt = std::move(record);
            report({BrowseChange::added(e.result)});
            return;
        }
        if (e.result.txt == record)
            return;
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
            // The TXT is cleared to mark the entry as added without metadata; a failure after the
            // entry was reported leaves its last TXT and sends no change.
            e.result.txt.reset();
            report({BrowseChange::added(e.result)});
        }
        if (!e.retry)
            e.retry =
                std::make_unique<PollTimer>(core_->pollApi(), &AvahiBrowse::retryCallback, &e);
        // The retry interval comes from the core (5000 ms when the options give none or a
        // non-positive one).
        e.retry->fireAfter(core_->retryInterval());
        e.retryArmed = true;
    }

    void availabilityChanged(bool reachable) override {
        // The handler is copied into the posted task so the task never touches this browse; an
        // empty handler is skipped.
        deliver_([onAvailability = handlers_.onAvailability, reachable] {
            if (onAvailability)
                onAvailability(reachable);
        });
    }

    void fail(const std::string& error) {
        // failed_ keeps clientConnected() from making a new browser; entries are dropped without
        // removal reports.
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
        // The changes are moved into the task and the handler copied, so delivery can happen after
        // the browse is gone.
        deliver_([onChanges = handlers_.onChanges, changes = std::move(changes)] {
            if (onChanges)
                onChanges(changes);
        });
    }

    const std::shared_ptr<Core> core_;
    const std::string type_;
    const runtime::Executor deliver_;
    const BrowseHandlers handlers_;
    // Set by clientConnected(), cleared by clientLost(); nullptr while the daemon is unreachable.
    AvahiClient* client_ = nullptr;
    ServiceBrowserHandle browser_;
    bool failed_ = false;
    bool reconciling_ = false;
    std::map<Key, std::unique_ptr<Entry>> entries_;
};

}  // namespace

std::unique_ptr<BrowseOperation> makeBrowse(std::shared_ptr<Core> core, std::string type,
                                            runtime::Executor deliver, BrowseHandlers handlers) {
    return std::make_unique<AvahiBrowse>(std::move(core), std::move(type), std::move(deliver),
                                         std::move(handlers));
}

}  // namespace kalvora::platform::avahi
