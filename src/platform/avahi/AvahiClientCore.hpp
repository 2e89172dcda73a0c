#pragma once

// The connection to avahi-daemon that discovery's browses, publications and lookups share.
// Internal to the Avahi discovery files (AvahiDiscovery.cpp, AvahiBrowse.cpp).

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

#include "platform/avahi/AvahiDiscovery.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/IoPool.hpp"
#include "runtime/ThreadName.hpp"

namespace kalvora::platform::avahi {

using namespace std::chrono_literals;

// Set while this thread runs one of our Avahi callbacks. The event thread holds the poll lock
// then, and taking it again would deadlock.
inline thread_local bool insideAvahiCallback = false;

class CallbackScope {
  public:
    CallbackScope() : previous_(std::exchange(insideAvahiCallback, true)) {}
    ~CallbackScope() { insideAvahiCallback = previous_; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

  private:
    bool previous_;
};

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
        avahi_elapse_time(&when, static_cast<unsigned>(delay.count()), 0);
        api_->timeout_update(timeout_, &when);
    }
    void disarm() {
        if (timeout_ != nullptr)
            api_->timeout_update(timeout_, nullptr);
    }

  private:
    const AvahiPoll* api_;
    AvahiTimeout* timeout_;
};

StringListHandle toStringList(const TxtRecord& txt);
TxtRecord fromStringList(AvahiStringList* list);
std::string interfaceName(AvahiIfIndex index);
// An IPv6 link-local address carries "%interface".
std::string addressText(const AvahiAddress& address, AvahiIfIndex index);
const char* domainOrDefault(const std::string& domain);
// Whether a failure reported by a browser, resolver or group is only the connection to the
// daemon going away, which the client's own state callback deals with.
bool connectionGone(AvahiClient* client);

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
    explicit Core(AvahiDiscoveryOptions options) : options_(std::move(options)) {
        if (!options_.log)
            options_.log = [](std::string_view line) { runtime::DiagLog::log(line); };
        if (options_.retryInterval <= 0ms)
            options_.retryInterval = 5000ms;
    }

    ~Core() {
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
        explicit Lock(Core& core) : core_(core) {
            if (insideAvahiCallback)
                return;
            if (core_.poll_) {
                avahi_threaded_poll_lock(core_.poll_.get());
            } else {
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
            poll_.reset(avahi_threaded_poll_new());
            if (!poll_) {
                log("Avahi 事件執行緒無法建立，服務探索停用");
                return;
            }
            const AvahiPoll* api = avahi_threaded_poll_get(poll_.get());
            retryTimer_.emplace(api, &Core::retryCallback, this);
            nameTimer_.emplace(api, &Core::nameCallback, this);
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
        Attachment* raw = attachment.get();
        owned_.emplace(raw, std::move(attachment));
        attachments_.insert(raw);
        return raw;
    }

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
        static_cast<Core*>(userdata)->nameTimer_->disarm();
    }

    void onClientState(AvahiClient* client, AvahiClientState state) {
        // A client being freed may still report; only the current one (or the one being made,
        // before avahi_client_new has returned) counts.
        if (client == discarding_ || (client_ && client != client_.get()))
            return;
        switch (state) {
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

    void lose() {
        serverRunning_ = false;
        if (live_ == nullptr)
            return;
        live_ = nullptr;
        for (Attachment* a : snapshot())
            a->clientLost();
    }

    void setReachable(bool reachable) {
        if (reachable_ == reachable)
            return;
        reachable_ = reachable;
        for (Attachment* a : snapshot())
            a->availabilityChanged(reachable);
    }

    void reportOutage(const std::string& reason) {
        setReachable(false);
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
        client_.reset(client);
    }

    void reconnect() {
        retryTimer_->disarm();
        lose();
        discarding_ = client_.release();
        if (discarding_ != nullptr)
            avahi_client_free(discarding_);
        discarding_ = nullptr;
        connect();
    }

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
    AvahiClient* discarding_ = nullptr;
    bool serverRunning_ = false;
    bool outageReported_ = false;
    std::set<Attachment*> attachments_;
    std::map<Attachment*, std::unique_ptr<Attachment>> owned_;
};

// A browse of one service type on the shared connection.
std::unique_ptr<BrowseOperation> makeBrowse(std::shared_ptr<Core> core, std::string type,
                                            runtime::Executor deliver, BrowseHandlers handlers);

}  // namespace kalvora::platform::avahi
