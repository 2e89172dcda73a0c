// The stand-in logind's login sessions, seen by a plain bus client the way the student service
// sees the real one, and the same fake behind the line protocol end-to-end scripts drive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "platform/dbus/DBusConnection.hpp"
#include "platform/dbus/LoginSessions.hpp"
#include "support/FakeDesktopServices.hpp"
#include "support/PrivateBus.hpp"

// Declared here so posix_spawn can hand the test's own environment to the spawned program.
extern char** environ;

namespace kalvora::testing {
namespace {

using platform::DBusConnection;
using Properties = std::map<std::string, std::string>;

// The well-known logind bus name, manager object path and interfaces, under which the fake must
// answer for a plain client to find it.
constexpr const char* login1 = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* manager = "org.freedesktop.login1.Manager";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";

// A private bus that cannot start records a non-fatal failure and yields null, so each test's
// ASSERT_TRUE(bus) ends it there; otherwise the variant holds the bus, which is moved out.
std::unique_ptr<PrivateBus> startBus() {
    auto started = PrivateBus::start();
    if (auto* why = std::get_if<std::string>(&started)) {
        ADD_FAILURE() << "no private D-Bus: " << *why;
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<PrivateBus>>(started));
}

// A variant's value as text: structures as their fields joined by a space.
std::string variantText(sd_bus_message* m) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' ||
        sd_bus_message_enter_container(m, 'v', contents) <= 0)
        return "?";
    std::string text;
    // contents is the variant's inner signature; for a structure such as "(so)", dropping the
    // first and last characters leaves "so", the signature that entering the 'r' container
    // expects.
    const bool structure = contents[0] == '(';
    if (structure)
        sd_bus_message_enter_container(
            m, 'r', std::string(contents + 1, std::strlen(contents) - 2).c_str());
    // Fields are read until peek reports the container's end; any type other than s, o, b or u
    // turns the whole value into "?". For example, Seat as "(so)" gives "seat0
    // /org/freedesktop/login1/seat/seat0", and an empty seat name with the root path gives " /".
    for (bool first = true; sd_bus_message_peek_type(m, &type, nullptr) > 0; first = false) {
        if (!first)
            text += ' ';
        if (type == 's' || type == 'o') {
            const char* value = nullptr;
            sd_bus_message_read_basic(m, type, &value);
            text += value;
        } else if (type == 'b') {
            int value = 0;
            sd_bus_message_read_basic(m, 'b', &value);
            text += value != 0 ? "true" : "false";
        } else if (type == 'u') {
            std::uint32_t value = 0;
            sd_bus_message_read_basic(m, 'u', &value);
            text += std::to_string(value);
        } else {
            return "?";
        }
    }
    if (structure)
        sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
    return text;
}

// Each dictionary entry becomes key to text through variantText; a negative result from
// readDictionary discards what was read, and a repeated key keeps the later value.
std::optional<Properties> readProperties(sd_bus_message* m) {
    Properties properties;
    const int r = DBusConnection::readDictionary(m, [&](const std::string& key, sd_bus_message* v) {
        properties[key] = variantText(v);
        return 1;
    });
    if (r < 0)
        return std::nullopt;
    return properties;
}

// GetAll on a session's path, or the bus's error name.
std::variant<Properties, std::string> getAll(DBusConnection& client, const std::string& path) {
    // Filled by the reply handler, because callAndWait only returns the optional properties.
    std::string error;
    auto properties = client.callAndWait<Properties>(
        {login1,
         path,
         "org.freedesktop.DBus.Properties",
         "GetAll",
         {std::string(sessionInterface)}},
        [&](const DBusConnection::Reply& reply) -> std::optional<Properties> {
            if (!reply.ok()) {
                error = reply.error;
                return std::nullopt;
            }
            return readProperties(reply.message);
        });
    if (properties)
        return *properties;
    // Only the error name is kept, everything from the first ':' on is dropped, and with no ':'
    // the whole text stays. When no error was set (no reply, or an unreadable dictionary) this
    // gives "".
    return error.substr(0, error.find(':'));
}

using ListedSession = std::tuple<std::string, std::uint32_t, std::string, std::string, std::string>;

// ListSessions answers a(susso): id, uid, user name, seat and object path. The structures are read
// until sd_bus_message_read returns 0 at the array's end. A failed call is recorded as a test
// failure, and an empty list comes back so the caller can go on.
std::vector<ListedSession> listSessions(DBusConnection& client) {
    auto listed = client.callAndWait<std::vector<ListedSession>>(
        {login1, managerPath, manager, "ListSessions", {}},
        [](const DBusConnection::Reply& reply) -> std::optional<std::vector<ListedSession>> {
            if (!reply.ok() || sd_bus_message_enter_container(reply.message, 'a', "(susso)") <= 0)
                return std::nullopt;
            std::vector<ListedSession> sessions;
            const char *id = nullptr, *user = nullptr, *seat = nullptr, *path = nullptr;
            std::uint32_t uid = 0;
            while (sd_bus_message_read(reply.message, "(susso)", &id, &uid, &user, &seat, &path) >
                   0)
                sessions.emplace_back(id, uid, user, seat, path);
            return sessions;
        });
    EXPECT_TRUE(listed) << "ListSessions failed";
    return listed.value_or(std::vector<ListedSession>{});
}

// The reply's error name, or "" for a method return.
std::string callError(DBusConnection& client, DBusConnection::MethodCall call) {
    auto error = client.callAndWait<std::string>(
        std::move(call), [](const DBusConnection::Reply& reply) -> std::optional<std::string> {
            return reply.ok() ? "" : reply.error.substr(0, reply.error.find(':'));
        });
    // "no reply" keeps a missing answer apart from "", which means a method return.
    return error.value_or("no reply");
}

// What a session tracker hears from logind, one line per signal in arrival order.
class SignalLog {
  public:
    explicit SignalLog(std::shared_ptr<DBusConnection> client) : client_(std::move(client)) {
        // Both matches take only signals from logind's name, so the same members from any other
        // sender are not logged.
        const std::string sender = std::string("sender='") + login1 + "',";
        // Manager signals such as SessionNew and SessionRemoved carry the id and the object path
        // and are logged as "member id path", with "?" for a part that cannot be read.
        manager_ = client_->subscribe(
            "type='signal'," + sender + "path='" + managerPath + "',interface='" + manager + "'",
            [this](sd_bus_message* m) {
                const auto id = DBusConnection::readString(m);
                const char* path = nullptr;
                sd_bus_message_read_basic(m, 'o', &path);
                add(std::string(sd_bus_message_get_member(m)) + " " + id.value_or("?") + " " +
                    (path != nullptr ? path : "?"));
            });
        // path_namespace takes the changes of every session object under that prefix. The line
        // holds the path, the interface, then name=value for each changed property in name order
        // because Properties is a std::map, which is why Active comes before State in the expected
        // lines.
        changes_ = client_->subscribe(
            "type='signal'," + sender +
                "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                "path_namespace='/org/freedesktop/login1/session'",
            [this](sd_bus_message* m) {
                std::string line = std::string("PropertiesChanged ") + sd_bus_message_get_path(m);
                line += " " + DBusConnection::readString(m).value_or("?");
                for (const auto& [name, value] : readProperties(m).value_or(Properties{}))
                    line += " " + name + "=" + value;
                add(line);
            });
        client_->drain();  // the matches are in place once the daemon has them
    }
    // The handlers use this object: they are gone once the bus thread has dropped them.
    ~SignalLog() {
        manager_.reset();
        changes_.reset();
        // Draining after both resets waits for the bus thread, so no handler can run against this
        // object once the destructor returns.
        client_->drain();
    }
    SignalLog(const SignalLog&) = delete;
    SignalLog& operator=(const SignalLog&) = delete;

    // The lines once there are `count` of them, or what came within ten seconds.
    std::vector<std::string> waitFor(std::size_t count) const {
        // This polls every 10 ms rather than waiting on a condition. After the deadline it returns
        // whatever arrived, so the comparison shows the lines that did come.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (lines_.size() >= count || std::chrono::steady_clock::now() > deadline)
                    return lines_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

  private:
    // Called from the bus thread's handlers while waitFor reads on the test thread, hence the
    // lock.
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    // Shared with the test, which makes its own calls on the same connection.
    std::shared_ptr<DBusConnection> client_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    DBusConnection::Subscription manager_;
    DBusConnection::Subscription changes_;
};

// An active greeter on :0 with no seat given; the listing shows it on seat0.
FakeLogind::Session greeter() {
    return {.id = "c1",
            .uid = 110,
            .userName = "lightdm",
            .sessionClass = "greeter",
            .display = ":0",
            .active = true,
            .leader = 800,
            .service = "lightdm-greeter"};
}

// Not active and with no type or class given; GetAll reports them as x11 and user once it is
// activated.
FakeLogind::Session student() {
    return {.id = "2",
            .uid = 1000,
            .userName = "student",
            .display = ":5",
            .leader = 1234,
            .service = "lightdm"};
}

TEST(FakeLogindSessions, AreListedReadAndAnnouncedTheWayLogindDoes) {
    auto bus = startBus();
    ASSERT_TRUE(bus);
    FakeLogind logind(bus->address());
    ASSERT_TRUE(logind.addSession(greeter()));
    auto client = DBusConnection::openAddress(bus->address());
    // The log starts after the greeter was added, so its SessionNew is never heard and the
    // expected lines begin with session 2.
    SignalLog signals(client);

    ASSERT_TRUE(logind.addSession(student()));
    // Activating 2 takes Active away from c1, so two PropertiesChanged signals follow. The second
    // call emits nothing, as the expected signal list shows.
    ASSERT_TRUE(logind.activateSession("2"));
    ASSERT_TRUE(logind.activateSession("2"));  // already active: nothing to announce

    // A leading digit is escaped in the path, as sd_bus_path_encode does for logind.
    const std::string studentPath = "/org/freedesktop/login1/session/_32";
    // Sessions are listed in the order they were added, each with its path escaped the same way as
    // studentPath.
    EXPECT_EQ(listSessions(*client),
              (std::vector<ListedSession>{
                  {"c1", 110, "lightdm", "seat0", "/org/freedesktop/login1/session/c1"},
                  {"2", 1000, "student", "seat0", studentPath}}));
    // Structures are flattened by variantText: User is a uid and user path, Seat a name and seat
    // path.
    EXPECT_EQ(getAll(*client, studentPath),
              (std::variant<Properties, std::string>{Properties{
                  {"Id", "2"},
                  {"Name", "student"},
                  {"User", "1000 /org/freedesktop/login1/user/_1000"},
                  {"Active", "true"},
                  {"Type", "x11"},
                  {"Class", "user"},
                  {"Display", ":5"},
                  {"Remote", "false"},
                  {"Seat", "seat0 /org/freedesktop/login1/seat/seat0"},
                  {"Leader", "1234"},
                  {"State", "active"},
                  {"Service", "lightdm"},
              }}));
    // Get answers with a bare variant, which variantText reads directly. After session 2 took
    // over, the greeter is "online" rather than "active".
    auto greeterRead = client->callAndWait<std::string>(
        DBusConnection::propertyGet(login1, "/org/freedesktop/login1/session/c1", sessionInterface,
                                    "State"),
        [](const DBusConnection::Reply& reply) -> std::optional<std::string> {
            if (!reply.ok())
                return std::nullopt;
            return variantText(reply.message);
        });
    EXPECT_EQ(greeterRead, "online");

    // An ssh login has no seat: logind counts it active, and it takes nothing from seat0.
    FakeLogind::Session remote = student();
    // An id that starts with a letter, so its path needs no escaping.
    remote.id = "c3";
    remote.type = "tty";
    remote.display = "";
    remote.seat = "";
    remote.remote = true;
    ASSERT_TRUE(logind.addSession(remote));
    // With an empty seat, Seat reads " /": an empty name and the root path.
    const auto remoteProperties = getAll(*client, "/org/freedesktop/login1/session/c3");
    ASSERT_TRUE(std::holds_alternative<Properties>(remoteProperties));
    EXPECT_EQ(std::get<Properties>(remoteProperties).at("Seat"), " /");
    EXPECT_EQ(std::get<Properties>(remoteProperties).at("Active"), "true");

    // The removed session's object is gone, so GetAll on it fails with UnknownObject rather than
    // returning stale values.
    ASSERT_TRUE(logind.removeSession("2"));
    EXPECT_EQ(getAll(*client, studentPath),
              (std::variant<Properties, std::string>{"org.freedesktop.DBus.Error.UnknownObject"}));

    // Adding c3 gives only SessionNew, with no property change, and removal gives SessionRemoved
    // with the same path SessionNew carried.
    const std::vector<std::string> expected = {
        "SessionNew 2 " + studentPath,
        "PropertiesChanged /org/freedesktop/login1/session/c1 org.freedesktop.login1.Session "
        "Active=false State=online",
        "PropertiesChanged " + studentPath +
            " org.freedesktop.login1.Session Active=true State=active",
        "SessionNew c3 /org/freedesktop/login1/session/c3",
        "SessionRemoved 2 " + studentPath,
    };
    EXPECT_EQ(signals.waitFor(expected.size()), expected);

    // What logind would not accept changes nothing.
    EXPECT_FALSE(logind.addSession(greeter())) << "the id is taken";
    // "auto" is refused as a session id; on the bus the same word names the calling session, as
    // the brightness test uses it.
    FakeLogind::Session selfNamed = student();
    selfNamed.id = "auto";
    EXPECT_FALSE(logind.addSession(selfNamed));
    EXPECT_FALSE(logind.activateSession("2"));
    EXPECT_FALSE(logind.removeSession("2"));
    // c1 and c3 are left after 2 was removed and the refused calls changed nothing.
    EXPECT_EQ(logind.sessions().size(), 2u);
}

TEST(FakeLogindSessions, PowerCallsRecordTheCallersUidAndBrightnessTheSessionCalled) {
    auto bus = startBus();
    ASSERT_TRUE(bus);
    FakeLogind logind(bus->address());
    ASSERT_TRUE(logind.addSession(student()));
    std::mutex heardMutex;
    std::vector<std::pair<std::string, std::optional<uid_t>>> heard;
    // The hook can run off the test thread, so heard is guarded by its own mutex.
    logind.onPowerCall([&](const std::string& method, std::optional<uid_t> uid) {
        std::lock_guard lock(heardMutex);
        heard.emplace_back(method, uid);
    });
    auto client = DBusConnection::openAddress(bus->address());
    // Nothing recorded before any power call.
    EXPECT_EQ(logind.lastCallerUid(), std::nullopt);

    EXPECT_EQ(callError(*client, {login1, managerPath, manager, "PowerOff", {false}}), "");
    // The uid is the one the bus gives for this client's connection, here the test's effective
    // uid.
    EXPECT_EQ(logind.lastCallerUid(), std::optional<uid_t>(::geteuid()));
    // A refused call was still made, by someone the bus names.
    logind.refuseWithAccessDenied(true);
    // The refused Reboot still counts as a call and reaches the hook with its caller's uid.
    EXPECT_EQ(callError(*client, {login1, managerPath, manager, "Reboot", {false}}),
              "org.freedesktop.DBus.Error.AccessDenied");
    EXPECT_EQ(logind.powerOffCalls(), 1);
    EXPECT_EQ(logind.rebootCalls(), 1);
    {
        std::lock_guard lock(heardMutex);
        EXPECT_EQ(heard, (std::vector<std::pair<std::string, std::optional<uid_t>>>{
                             {"PowerOff", ::geteuid()}, {"Reboot", ::geteuid()}}));
    }
    logind.refuseWithAccessDenied(false);

    // SetBrightness takes a subsystem, a device name and a value.
    const auto setBrightness = [&](const std::string& path) {
        return callError(*client, {login1,
                                   path,
                                   sessionInterface,
                                   "SetBrightness",
                                   {std::string("backlight"), std::string("acpi_video0"), 7u}});
    };
    // "_32" is session 2; "auto" is accepted and recorded as "auto"; a path of a session that was
    // never added fails and is not recorded, leaving two calls.
    EXPECT_EQ(setBrightness("/org/freedesktop/login1/session/_32"), "");
    EXPECT_EQ(setBrightness("/org/freedesktop/login1/session/auto"), "");
    EXPECT_EQ(setBrightness("/org/freedesktop/login1/session/_39"),
              "org.freedesktop.DBus.Error.UnknownObject");
    const auto calls = logind.brightnessCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].session, "2");
    EXPECT_EQ(calls[0].value, 7u);
    EXPECT_EQ(calls[1].session, "auto");
}

// kalvora_fake_logind with pipes on its stdin and stdout.
class FakeLogindProgram {
  public:
    explicit FakeLogindProgram(const std::string& address) {
        int in[2], out[2];
        // O_CLOEXEC keeps both pipes out of the child except through the dup2 copies. If a pipe
        // cannot be made, pid_ stays -1 and started() is false.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // posix_spawn needs mutable char* arguments, so the strings live in locals that outlast
        // the call.
        std::string program = KALVORA_FAKE_LOGIND, option = "--address", value = address;
        char* argv[] = {program.data(), option.data(), value.data(), nullptr};
        // posix_spawn reports failure through its return value, so pid_ is reset by hand.
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // Once the parent has closed the child's ends, a closed stdout on the child's side reads
        // as end of file, which readLine reports as "(closed)".
        input_ = in[1];
        output_ = out[0];
    }
    // The program's input is closed first, then it is sent SIGTERM and reaped so no zombie
    // outlives the test.
    ~FakeLogindProgram() {
        closeInput();
        if (output_ >= 0)
            ::close(output_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            exitStatus();
        }
    }

    bool started() const { return pid_ > 0; }
    // One command per line; a short write fails the test.
    void send(const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The next line, or "(nothing)" after ten seconds.
    std::string readLine() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Bytes after the first newline stay in buffer_ for the next call: a chunk "ok\ncall
        // Reboot uid=1000\n" returns "ok" now and the call line on the next read.
        while (buffer_.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{output_, POLLIN, 0};
            // The poll timeout is recomputed from the time left on each pass; a timeout or a poll
            // error both give "(nothing)".
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return "(nothing)";
            char chunk[256];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            // A read of zero means the program closed its output.
            if (n <= 0)
                return "(closed)";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        const auto end = buffer_.find('\n');
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
    }
    // Relies on the program answering each command with exactly one line.
    std::string ask(const std::string& line) {
        send(line);
        return readLine();
    }
    void closeInput() {
        if (input_ >= 0)
            ::close(input_);
        input_ = -1;
    }
    int exitStatus() {
        int status = 0;
        // A wait cut short by a signal is retried; clearing pid_ afterwards keeps the destructor
        // from signalling or waiting again.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
};

TEST(FakeLogindProgram, AnswersEachLineOnceAndAnnouncesPowerCalls) {
    auto bus = startBus();
    ASSERT_TRUE(bus);
    FakeLogindProgram program(bus->address());
    ASSERT_TRUE(program.started());
    // The program prints "ready" before it takes commands, so the first read waits for it.
    ASSERT_EQ(program.readLine(), "ready");
    auto client = DBusConnection::openAddress(bus->address());

    // The words are id, uid, user, type and display, where "-" means no display (Display reads "")
    // and an optional trailing "greeter" sets the class.
    EXPECT_EQ(program.ask("add c1 110 lightdm x11 - greeter"), "ok");
    EXPECT_EQ(program.ask("add 2 1000 student wayland :5"), "ok");
    EXPECT_EQ(program.ask("activate 2"), "ok");
    // Each bad line gets one error answer and changes nothing; the listing below still holds two
    // sessions.
    const struct {
        const char* line;
        const char* answer;
    } refusals[] = {
        {"add 2 1000 student x11 :5", "error session 2 cannot be added"},
        {"add 3 student 1000 x11 :5", "error bad uid student"},
        {"add 3 4294967295 nobody x11 :5", "error bad uid 4294967295"},
        {"add 3 1000 bob vt7 :5", "error bad session type vt7"},
        {"add 3 1000 bob x11 :5 admin", "error unknown word admin (only greeter)"},
        {"activate 9", "error no session 9"},
        {"remove 9", "error no session 9"},
        {"", "error empty command"},
        {"poweroff now", "error unknown command or wrong arguments: poweroff now"},
    };
    for (const auto& refusal : refusals)
        EXPECT_EQ(program.ask(refusal.line), refusal.answer) << refusal.line;

    // The listing keeps the order of adding, so index 0 is the greeter and 1 the student.
    const auto listed = listSessions(*client);
    ASSERT_EQ(listed.size(), 2u);
    const auto greeterProperties = getAll(*client, std::get<4>(listed[0]));
    ASSERT_TRUE(std::holds_alternative<Properties>(greeterProperties));
    EXPECT_EQ(std::get<Properties>(greeterProperties).at("Class"), "greeter");
    EXPECT_EQ(std::get<Properties>(greeterProperties).at("Display"), "");
    // Activating 2 made the greeter inactive.
    EXPECT_EQ(std::get<Properties>(greeterProperties).at("Active"), "false");
    const auto studentProperties = getAll(*client, std::get<4>(listed[1]));
    ASSERT_TRUE(std::holds_alternative<Properties>(studentProperties));
    EXPECT_EQ(std::get<Properties>(studentProperties).at("Type"), "wayland");
    EXPECT_EQ(std::get<Properties>(studentProperties).at("State"), "active");

    EXPECT_EQ(program.ask("calls"), "poweroff=0 reboot=0 caller=none brightness=0");
    // A bus call makes the program print an unprompted "call Reboot uid=N" line, which must be
    // read before the next ask or it would be taken as that command's answer.
    EXPECT_EQ(callError(*client, {login1, managerPath, manager, "Reboot", {false}}), "");
    const std::string uid = std::to_string(::geteuid());
    EXPECT_EQ(program.readLine(), "call Reboot uid=" + uid);
    EXPECT_EQ(program.ask("calls"), "poweroff=0 reboot=1 caller=" + uid + " brightness=0");
    EXPECT_EQ(program.ask("remove 2"), "ok");

    // End of input is how the program is told to finish; it must exit with status 0.
    program.closeInput();
    const int status = program.exitStatus();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The student service's view: the desk is the active local graphical user session on seat0,
// and every change logind announces reaches the watcher with the new list.
TEST(LoginSessionsTest, FollowsTheDeskSessionThroughLogindsAnnouncements) {
    auto bus = startBus();
    ASSERT_TRUE(bus);
    FakeLogind logind(bus->address());
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<std::string>> desks;  // the desk's id after each change
    // The watcher gets its own connection and is handed the whole session list after each change.
    auto watcher = platform::LoginSessions::watch(
        DBusConnection::openAddress(bus->address()),
        [&](const std::vector<platform::LoginSession>& sessions) {
            std::lock_guard lock(mutex);
            const auto desk = platform::activeDeskSession(sessions);
            desks.push_back(desk ? std::optional(desk->id) : std::nullopt);
            changed.notify_all();
        });
    // Only the most recent desk counts, so an older entry equal to id does not end the wait.
    const auto waitFor = [&](const std::optional<std::string>& id) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return !desks.empty() && desks.back() == id; });
    };
    // The first list comes with no sessions at all, so there is no desk.
    EXPECT_TRUE(waitFor(std::nullopt)) << "the first list never came";

    // Sessions that are never the desk: remote, without a seat, a greeter, a text console.
    ASSERT_TRUE(logind.addSession({.id = "r", .uid = 1001, .userName = "a", .remote = true}));
    ASSERT_TRUE(logind.addSession({.id = "s", .uid = 1001, .userName = "a", .seat = "", .type = "tty"}));
    ASSERT_TRUE(logind.addSession({.id = "g", .uid = 110, .userName = "gdm", .sessionClass = "greeter"}));
    ASSERT_TRUE(logind.addSession({.id = "t", .uid = 1001, .userName = "a", .type = "tty"}));
    // "s" is never activated; the pauses let each change reach the watcher as a list of its own.
    for (const char* id : {"r", "g", "t"}) {
        ASSERT_TRUE(logind.activateSession(id));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // With only the display given, the rest defaults to a local graphical user session on seat0,
    // the one kind that counts as the desk.
    ASSERT_TRUE(logind.addSession({.id = "5", .uid = 1002, .userName = "b", .display = ":5"}));
    ASSERT_TRUE(logind.activateSession("5"));
    EXPECT_TRUE(waitFor(std::string("5")));
    {
        std::lock_guard lock(mutex);
        // No list along the way ever named another session as the desk.
        for (const auto& desk : desks)
            EXPECT_TRUE(!desk || *desk == "5") << "took session " << *desk << " as the desk";
    }
    // The watcher's current list must agree with what the callbacks saw.
    const auto desk = platform::activeDeskSession(watcher->sessions());
    ASSERT_TRUE(desk);
    EXPECT_EQ(desk->uid, 1002u);
    EXPECT_EQ(desk->display, ":5");
    EXPECT_EQ(desk->path, FakeLogind::sessionPath("5"));

    ASSERT_TRUE(logind.removeSession("5"));
    // Removing the desk session must reach the watcher as a list without a desk.
    EXPECT_TRUE(waitFor(std::nullopt)) << "the desk's log-out was missed";
    watcher->stop();
}

}  // namespace
}  // namespace kalvora::testing
