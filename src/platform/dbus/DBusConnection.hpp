#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/UniqueFd.hpp"

struct sd_bus;
struct sd_bus_message;

namespace kalvora::platform {

// One connection to a message bus (system, session, or a private one a test starts). sd-bus is
// not thread-safe, so the connection lives on a thread of its own: connecting, every call and
// every signal handler run there, and nothing a caller does waits for the bus unless it asks to
// (callAndWait, from a thread that may wait). Callers hand results to their own loop.
class DBusConnection : public std::enable_shared_from_this<DBusConnection> {
  public:
    enum class Kind { system, session, address };

    // An argument of a method call. Only what the desktop services send.
    using Argument = std::variant<std::string, std::uint32_t, bool>;

    struct MethodCall {
        std::string destination;
        std::string path;
        std::string interface;
        std::string member;
        std::vector<Argument> arguments;
        double timeoutSeconds = defaultCallTimeout;
        // Appends what `arguments` cannot say (dictionaries, object paths), after them; returns
        // a negative errno on failure. Runs on the bus thread.
        std::function<int(sd_bus_message*)> appendMore{};
    };

    // A reply as the bus thread sees it: `message` is the reply (borrowed for the handler's
    // duration) or null with `error` set (no bus, no such service, time-out, error reply).
    struct Reply {
        sd_bus_message* message = nullptr;
        std::string error;
        bool ok() const { return message != nullptr; }
    };

    static constexpr double defaultCallTimeout = 5.0;

    // The connection is made on the new thread; these return at once. A bus that cannot be
    // reached makes every call answer with an error.
    static std::shared_ptr<DBusConnection> openSystem();
    static std::shared_ptr<DBusConnection> openSession();
    static std::shared_ptr<DBusConnection> openAddress(std::string address);

    ~DBusConnection();
    DBusConnection(const DBusConnection&) = delete;
    DBusConnection& operator=(const DBusConnection&) = delete;

    // Text for logs: "system bus", "session bus" or the address.
    const std::string& label() const { return label_; }

    // Runs `work` on the bus thread after everything posted before it; `bus` is null when the
    // connection could not be made or was lost.
    void post(std::function<void(sd_bus* bus)> work);

    // Calls a method; `done` runs on the bus thread with the reply. Calls run one at a time on
    // the bus thread, in the order they were made, each waiting at most its time-out; signals
    // that arrive meanwhile are handled after it.
    void call(MethodCall call, std::function<void(const Reply&)> done);

    // Calls a method at once from a task already on the bus thread (see post).
    static void invoke(sd_bus* bus, const MethodCall& call,
                       const std::function<void(const Reply&)>& done);

    // Calls a method and waits, on the calling thread, for `parse` to have run on the reply (on
    // the bus thread). Never call it from the bus thread or from a main loop. Returns what
    // `parse` returned, or nothing on error or when the reply did not come in time.
    template <typename T>
    std::optional<T> callAndWait(MethodCall call,
                                 std::function<std::optional<T>(const Reply&)> parse);

    // Subscribes to signals matching `rule` (a D-Bus match rule; name the sender there, so that
    // only the service itself can trigger the handler). `handler` runs on the bus thread. The
    // subscription ends with the returned handle or with the connection.
    class Subscription {
      public:
        Subscription() = default;
        Subscription(std::weak_ptr<DBusConnection> connection, std::uint64_t id)
            : connection_(std::move(connection)), id_(id) {}
        ~Subscription() { reset(); }
        Subscription(Subscription&& other) noexcept
            : connection_(std::move(other.connection_)), id_(std::exchange(other.id_, 0)) {}
        Subscription& operator=(Subscription&& other) noexcept {
            if (this != &other) {
                reset();
                connection_ = std::move(other.connection_);
                id_ = std::exchange(other.id_, 0);
            }
            return *this;
        }
        void reset();

      private:
        std::weak_ptr<DBusConnection> connection_;
        std::uint64_t id_ = 0;
    };
    [[nodiscard]] Subscription subscribe(std::string rule,
                                         std::function<void(sd_bus_message* signal)> handler);

    // Waits until the work posted before this call has run (tests, orderly shut-down). Returns
    // false when it did not finish within `timeoutSeconds`.
    bool drain(double timeoutSeconds = 10.0);

    // --- readers for replies and signals (on the bus thread) ---------------------------------
    // Each reads the next value of a message; nothing when the type does not match.
    static std::optional<std::string> readString(sd_bus_message* m);
    static std::optional<std::uint32_t> readUint32(sd_bus_message* m);
    static std::optional<bool> readBool(sd_bus_message* m);
    // A unix fd, duplicated so that it outlives the message.
    static std::optional<runtime::UniqueFd> readFd(sd_bus_message* m);
    // The value of a Properties.Get reply: a variant holding the given type.
    static std::optional<std::string> readVariantObjectPath(sd_bus_message* m);
    static std::optional<std::vector<std::string>> readVariantObjectPaths(sd_bus_message* m);
    static std::optional<std::uint32_t> readVariantUint32(sd_bus_message* m);
    static std::optional<std::string> readVariantBytes(sd_bus_message* m);
    // Walks an a{sv} dictionary: `entry` gets each key with the message at its variant, and
    // reads the variant (returning what sd-bus returned) or returns 0 to have it skipped.
    // Returns a negative errno when the message does not hold such a dictionary.
    static int readDictionary(sd_bus_message* m,
                              const std::function<int(const std::string& key, sd_bus_message* m)>& entry);
    // The names in a PropertiesChanged signal's changed dictionary (after its interface name).
    static std::optional<std::vector<std::string>> readChangedPropertyNames(sd_bus_message* m);

    // A Properties.Get call.
    static MethodCall propertyGet(std::string destination, std::string path, std::string interface,
                                  std::string property);

  private:
    struct State;
    DBusConnection(Kind kind, std::string address);
    void start();
    void run();
    void unsubscribe(std::uint64_t id);

    std::string label_;
    std::shared_ptr<State> state_;
};

template <typename T>
std::optional<T> DBusConnection::callAndWait(MethodCall call,
                                             std::function<std::optional<T>(const Reply&)> parse) {
    struct Result {
        std::optional<T> value;
    };
    auto result = std::make_shared<Result>();
    const double timeout = call.timeoutSeconds;
    this->call(std::move(call), [result, parse = std::move(parse)](const Reply& reply) {
        result->value = parse(reply);
    });
    // The reply handler runs before drain's marker, so a finished drain means the value is set
    // (or the call failed); a drain that times out leaves the handler writing into `result`,
    // which it keeps alive.
    if (!drain(timeout + 1.0))
        return std::nullopt;
    return std::move(result->value);
}

}  // namespace kalvora::platform
