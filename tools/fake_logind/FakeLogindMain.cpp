// kalvora_fake_logind: a stand-in logind (tests/support FakeDesktopServices' FakeLogind) on a
// private system bus, for end-to-end scripts that run the student service against it. It prints
// "ready" once it owns org.freedesktop.login1, then answers each command line on stdin with one
// line on stdout:
//   add ID UID USER TYPE DISPLAY [greeter]   -> ok      (seat0, inactive; DISPLAY "-" is none)
//   activate ID | remove ID                  -> ok      (or "error no session ID")
//   calls                                    -> poweroff=N reboot=N caller=UID|none brightness=N
//   quit (or the end of input)                          exits 0
// A line it cannot read gets "error ..." and the program carries on. PowerOff, Reboot and
// TerminateSession also print "call PowerOff uid=UID" (Reboot, "TerminateSession session=ID") as
// they arrive, so that a script can wait for them.
//   kalvora_fake_logind [--address ADDRESS]   (default: $DBUS_SYSTEM_BUS_ADDRESS)
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/FakeDesktopServices.hpp"

namespace {

using kalvora::testing::FakeLogind;

// The bus thread's "call" lines and the answers to commands share stdout; each line goes out
// whole and flushed, since the reader waits for it.
std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string uidText(std::optional<uid_t> uid) {
    return uid ? std::to_string(*uid) : "none";
}

std::optional<std::uint32_t> parseUid(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    // (uid_t)-1 means "no user" to the kernel and logind.
    if (errno != 0 || value >= 0xffffffffULL)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

bool knownType(const std::string& type) {
    for (const char* known : {"x11", "wayland", "tty", "mir", "web", "unspecified"}) {
        if (type == known)
            return true;
    }
    return false;
}

// One command line to its answer; `quit` is set by the quit command.
std::string answer(FakeLogind& logind, const std::string& line, bool& quit) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    if (words.empty())
        return "error empty command";
    const std::string& command = words[0];
    if (command == "quit" && words.size() == 1) {
        quit = true;
        return "ok";
    }
    if (command == "calls" && words.size() == 1) {
        std::size_t brightness = logind.brightnessCalls().size();
        return "poweroff=" + std::to_string(logind.powerOffCalls()) +
               " reboot=" + std::to_string(logind.rebootCalls()) +
               " caller=" + uidText(logind.lastCallerUid()) +
               " brightness=" + std::to_string(brightness);
    }
    if ((command == "activate" || command == "remove") && words.size() == 2) {
        const bool known = command == "activate" ? logind.activateSession(words[1])
                                                 : logind.removeSession(words[1]);
        return known ? "ok" : "error no session " + words[1];
    }
    if (command == "add" && (words.size() == 6 || words.size() == 7)) {
        FakeLogind::Session session;
        session.id = words[1];
        const auto uid = parseUid(words[2]);
        if (!uid)
            return "error bad uid " + words[2];
        session.uid = *uid;
        session.userName = words[3];
        if (!knownType(words[4]))
            return "error bad session type " + words[4];
        session.type = words[4];
        session.display = words[5] == "-" ? "" : words[5];
        if (words.size() == 7) {
            if (words[6] != "greeter")
                return "error unknown word " + words[6] + " (only greeter)";
            session.sessionClass = "greeter";
        }
        return logind.addSession(session) ? "ok"
                                          : "error session " + session.id + " cannot be added";
    }
    return "error unknown command or wrong arguments: " + line;
}

int usage(const std::string& problem) {
    std::fprintf(stderr,
                 "kalvora_fake_logind: %s\n"
                 "usage: kalvora_fake_logind [--address ADDRESS]\n",
                 problem.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string address;
    if (const char* fromEnvironment = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
        address = fromEnvironment;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--address" && i + 1 < argc)
            address = argv[++i];
        else
            return usage("bad option: " + option);
    }
    if (address.empty())
        return usage("no bus address (--address or DBUS_SYSTEM_BUS_ADDRESS)");

    std::optional<FakeLogind> logind;
    try {
        logind.emplace(address);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kalvora_fake_logind: %s on %s\n", e.what(), address.c_str());
        return 1;
    }
    logind->onPowerCall([](const std::string& method, std::optional<uid_t> uid) {
        say("call " + method + " uid=" + uidText(uid));
    });
    say("ready");

    bool quit = false;
    for (std::string line; !quit && std::getline(std::cin, line);)
        say(answer(*logind, line, quit));
    return 0;
}
