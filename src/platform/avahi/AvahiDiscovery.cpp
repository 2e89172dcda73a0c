/*
 * Publishes mDNS services and resolves service instances through avahi, on top of a shared Core
 * that owns the client connection. A publication attaches itself to the Core and registers its
 * entry group whenever the server reports it is running. It drops or resets that group when the
 * server resets or the client is lost, and takes alternative names on collisions. A lookup is
 * adopted by the Core, starts a service resolver and delivers exactly one result before dismissing
 * itself. Results and failures always go through the caller's executor, and avahi objects are
 * touched only under Core::Lock or from avahi callbacks.
 */
#include "platform/avahi/AvahiDiscovery.hpp"

#include "platform/avahi/AvahiClientCore.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/IoPool.hpp"

namespace kalvora::platform {

namespace {

using namespace avahi;

// One published service whose registration is driven entirely by the Attachment callbacks the core
// makes. The caller owns it, and withdrawing the service means destroying it.
class AvahiPublication final : public ServicePublication, private Attachment {
  public:
    AvahiPublication(std::shared_ptr<Core> core, ServiceRegistration registration,
                     runtime::Executor deliver, std::function<void(const std::string&)> onFailure)
        : core_(std::move(core)),
          registration_(std::move(registration)),
          name_(registration_.name),
          deliver_(std::move(deliver)),
          onFailure_(std::move(onFailure)) {
        // Nothing is registered here: once attached, the core can call the Attachment methods
        // below, and serverRunning is what first adds the service.
        Core::Lock lock(*core_);
        core_->attach(this);
    }

    ~AvahiPublication() override {
        // Detaches first so the core stops calling in, then releases the entry group while still
        // holding the lock.
        Core::Lock lock(*core_);
        core_->detach(this);
        group_.reset();
    }

    AvahiPublication(const AvahiPublication&) = delete;
    AvahiPublication& operator=(const AvahiPublication&) = delete;

    // The TXT record is always stored, so later re-registrations after a reset, a lost client or a
    // collision publish the newest one. The live update is sent only while the service is
    // committed and not failed.
    void replaceTxt(const TxtRecord& txt) override {
        Core::Lock lock(*core_);
        registration_.txt = txt;
        // Not registered yet (or withdrawn for now): the next registration carries it.
        if (!group_ || !added_ || failed_)
            return;
        const StringListHandle list = toStringList(txt);
        const int result = avahi_entry_group_update_service_txt_strlst(
            group_.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name_.c_str(),
            registration_.type.c_str(), nullptr, list.get());
        // A rejected update marks the whole publication failed, so it is never registered again.
        if (result < 0)
            fail(avahi_strerror(result));
    }

  private:
    // Enough for any sane number of machines sharing one name.
    static constexpr int maxRenames = 64;

    // Only records the client; registration waits until serverRunning says the daemon is ready.
    void clientConnected(AvahiClient* client) override { client_ = client; }

    void serverRunning(AvahiClient* client) override {
        client_ = client;
        registerService();
    }

    // Keeps the group object but empties it, so the next registerService reuses it and adds the
    // service again.
    void serverResetting() override {
        if (group_)
            avahi_entry_group_reset(group_.get());
        added_ = false;
    }

    // The group belongs to the lost client, so it is freed; a later serverRunning creates a fresh
    // one on the new client.
    void clientLost() override {
        group_.reset();
        client_ = nullptr;
        added_ = false;
    }

    // Does nothing when failed, already committed or without a client. Otherwise it creates the
    // group if needed, adds the service (renaming on collision), then commits.
    void registerService() {
        if (failed_ || added_ || client_ == nullptr)
            return;
        if (!group_) {
            group_.reset(avahi_entry_group_new(client_, &AvahiPublication::groupCallback, this));
            if (!group_) {
                fail(avahi_strerror(avahi_client_errno(client_)));
                return;
            }
        }
        // Built once and reused for every rename attempt in the loop below.
        const StringListHandle list = toStringList(registration_.txt);
        for (int renames = 0;; ++renames) {
            const int result = avahi_entry_group_add_service_strlst(
                group_.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                name_.c_str(), registration_.type.c_str(), nullptr, nullptr, registration_.port,
                list.get());
            // If the requested name collides, rename swaps in avahi's alternative and the loop
            // retries with it, up to maxRenames times.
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
        // A successful commit does not mean the name is established; later collisions or failures
        // arrive through groupCallback.
        if (const int result = avahi_entry_group_commit(group_.get()); result < 0) {
            fail(avahi_strerror(result));
            return;
        }
        added_ = true;
    }

    // Static trampoline for avahi; userdata is the publication passed to avahi_entry_group_new.
    static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        CallbackScope scope;
        static_cast<AvahiPublication*>(userdata)->groupState(group, state);
    }

    void groupState(AvahiEntryGroup* group, AvahiEntryGroupState state) {
        switch (state) {
            // Clearing added_ after the reset is what lets registerService add the service again,
            // now under the new name, into the same group.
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
                // When connectionGone holds for this client, it returns without setting failed_,
                // leaving recovery to clientLost and a later serverRunning.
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

    // When avahi offers no alternative, name_ stays unchanged and nothing is logged.
    void rename() {
        const AvahiText alternative(avahi_alternative_service_name(name_.c_str()));
        if (!alternative)
            return;
        core_->log("服務名稱「" + name_ + "」已被使用，改用「" + alternative.get() + "」");
        name_ = alternative.get();
    }

    // failed_ is permanent. The callback and message are copied into the task, so delivery needs
    // nothing from this object.
    void fail(const std::string& error) {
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

    // A negative interface index means any interface. If the resolver cannot be created, the
    // lookup finishes at once with no result, which deletes this object.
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
    // Losing the client ends the lookup with an empty result instead of leaving the caller
    // waiting.
    void clientLost() override { finish(std::nullopt); }

    static void callback(AvahiServiceResolver*, AvahiIfIndex interfaceIndex, AvahiProtocol,
                         AvahiResolverEvent event, const char*, const char*, const char*,
                         const char*, const AvahiAddress* address, std::uint16_t port,
                         AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
        CallbackScope scope;
        auto* self = static_cast<AvahiLookup*>(userdata);
        // Every event other than a found address, including resolver failures, yields an empty
        // result.
        if (event == AVAHI_RESOLVER_FOUND && address != nullptr) {
            self->finish(ResolvedService{addressText(*address, interfaceIndex), port});
        } else {
            self->finish(std::nullopt);
        }
    }

    // Deletes this object.
    void finish(std::optional<ResolvedService> result) {
        // The result is posted first, then the resolver is released. dismiss comes last because it
        // deletes this object, so no member may be used after it.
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

// Every entry point calls ensureStarted before touching the core.
class AvahiDiscovery final : public Discovery {
  public:
    explicit AvahiDiscovery(AvahiDiscoveryOptions options)
        : core_(std::make_shared<Core>(std::move(options))) {}

    std::unique_ptr<BrowseOperation> browse(const std::string& type, runtime::Executor deliver,
                                            BrowseHandlers handlers) override {
        core_->ensureStarted();
        return makeBrowse(core_, type, std::move(deliver), std::move(handlers));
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
        // The lock is held from reading the live client through begin, so the resolver is created
        // on the client that was just checked.
        Core::Lock lock(*core_);
        AvahiClient* client = core_->liveClient();
        // With no live client, no lookup is created; the empty result still arrives through the
        // caller's executor.
        if (client == nullptr) {
            deliver([done = std::move(done)] {
                if (done)
                    done(std::nullopt);
            });
            return;
        }
        auto lookup =
            std::make_unique<AvahiLookup>(*core_, instance, std::move(deliver), std::move(done));
        // The raw pointer is taken before ownership moves into the core, because begin may finish
        // and be dismissed immediately.
        auto* raw = lookup.get();
        core_->adopt(std::move(lookup));
        raw->begin(client);
    }

  private:
    const std::shared_ptr<Core> core_;
};

}  // namespace

std::shared_ptr<Discovery> makeAvahiDiscovery(AvahiDiscoveryOptions options) {
    return std::make_shared<AvahiDiscovery>(std::move(options));
}

std::shared_ptr<Discovery> systemDiscovery() {
    // The event thread hands results to serial queues and writes to the diagnostic log; making
    // both first means they are torn down after it at exit.
    (void)runtime::IoPool::shared();
    (void)runtime::DiagLog::logFile();
    // A function-local static, so one process-wide instance is created on the first call and
    // shared afterwards.
    static const std::shared_ptr<Discovery> instance = makeAvahiDiscovery();
    return instance;
}

}  // namespace kalvora::platform
