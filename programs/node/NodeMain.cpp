// kalvora-node: stand-in student or relay machines for demos, end-to-end tests and benchmarks.
// With --count N one process runs N independent nodes, each with its own listener,
// advertisement and node ID, so a 50-machine class fits on one laptop.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "node/ScreenMonitor.hpp"
#include "node/StudentNode.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "protocol/TeacherIdentity.hpp"
#include "runtime/AsioMainLoop.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/NumberText.hpp"
#include "runtime/ProcessArguments.hpp"
#include "runtime/ProcessSetup.hpp"

using namespace kalvora;

namespace {

constexpr std::string_view usage =
    "usage: kalvora-node [--role student|relay] [--name NAME] [--port PORT] [--count N]\n"
    "                    [--pin PIN | --classroom-pin-file PATH] [--enable-tls | --disable-tls]\n"
    "                    [--teacher-key KEY ... | --teacher-key-tofu]\n"
    "                    [--decode on|off] [--video-fault drop-unicast|corrupt]\n"
    "                    [--max-rate KBPS] [--frame-log] [--glass] [--watch-screen]\n"
    "--teacher-key may be given once per console the machines obey. --video-fault makes a\n"
    "fault happen on purpose: unicast pictures never arrive, or every picture arrives damaged.\n"
    "Standard input takes \"max-rate KBPS\" and \"max-rate off\", which change the read pacing of\n"
    "every node of this process at once. --watch-screen: each machine captures $DISPLAY when the\n"
    "teacher watches it, as a student's session does (a class of thumbnails for benchmarks).\n";

// Reports the error with the usage text; exit status 2 marks a usage error.
int fail(const std::string& message) {
    std::cerr << "kalvora-node: " << message << "\n" << usage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    runtime::tuneAllocatorForMedia();
    runtime::Arguments arguments(argv, argv + argc);
    protocol::PeerNodeRole role = protocol::PeerNodeRole::student;
    std::string name;
    std::optional<std::uint16_t> port = net::PeerTransport::defaultPort;
    long count = 1;
    bool decode = true;
    // Zero means no read limit, the same value "max-rate off" sets.
    std::uint64_t maxReadBitsPerSecond = 0;
    bool frameLog = false;
    bool glass = false;
    bool watchScreen = false;
    std::optional<runtime::Bytes> teacherKey;
    std::vector<runtime::Bytes> moreTeacherKeys;
    bool teacherKeyTOFU = false;
    node::StudentNode::VideoFault videoFault = node::StudentNode::VideoFault::none;
    // Starts with the program name only; the pin and TLS options are collected here and later set
    // as the process arguments instead of being handled directly.
    runtime::Arguments processArguments{arguments.front()};
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // An option that needs a value but comes last falls through to the unknown-argument error.
        const bool hasValue = i + 1 < arguments.size();
        if (a == "--help" || a == "-h") {
            std::cout << usage;
            return 0;
        } else if (a == "--role" && hasValue) {
            const auto r = protocol::peerNodeRoleFromRaw(arguments[++i]);
            // A teacher role parses but is refused, since these machines stand in only for
            // students and relays.
            if (!r || *r == protocol::PeerNodeRole::teacher)
                return fail("--role must be student or relay");
            role = *r;
        } else if (a == "--name" && hasValue) {
            name = arguments[++i];
        } else if (a == "--port" && hasValue) {
            // Port 0 is accepted and lets the system choose a port.
            const auto p = runtime::parseInteger(arguments[++i], 0, 65535);
            if (!p)
                return fail("--port must be 0..65535");
            port = static_cast<std::uint16_t>(*p);
        } else if (a == "--count" && hasValue) {
            const auto n = runtime::parseInteger(arguments[++i], 1, 500);
            if (!n)
                return fail("--count must be 1..500");
            count = *n;
        } else if (a == "--pin" && hasValue) {
            // --pin is passed on as --classroom-pin.
            processArguments.push_back("--classroom-pin");
            processArguments.push_back(arguments[++i]);
        } else if ((a == "--classroom-pin-file" || a == "--pin-file") && hasValue) {
            processArguments.push_back(std::string(protocol::ClassroomAuth::pinFileArgument));
            processArguments.push_back(arguments[++i]);
        } else if (a == "--decode" && hasValue) {
            const std::string& value = arguments[++i];
            if (value != "on" && value != "off")
                return fail("--decode must be on or off");
            decode = value == "on";
        } else if (a == "--max-rate" && hasValue) {
            // Kilobits per second, up to 10 Gbit/s.
            const auto kbps = runtime::parseInteger(arguments[++i], 1, 10'000'000);
            if (!kbps)
                return fail("--max-rate must be 1..10000000 (kbit/s)");
            // For example, 2500 kbit/s becomes 2,500,000 bits per second.
            maxReadBitsPerSecond = static_cast<std::uint64_t>(*kbps) * 1000;
        } else if (a == "--watch-screen") {
            watchScreen = true;
        } else if (a == "--frame-log") {
            frameLog = true;
        } else if (a == "--glass") {
            glass = true;
        } else if (a == "--teacher-key" && hasValue) {
            auto key = protocol::TeacherKey::parse(arguments[++i]);
            if (!key)
                return fail(
                    "--teacher-key must be the teacher's public key as its identity line "
                    "shows it (base64 of 32 bytes)");
            // The first key given becomes the main key and every later one is added to the extra
            // list.
            if (teacherKey)
                moreTeacherKeys.push_back(std::move(*key));
            else
                teacherKey = std::move(key);
        } else if (a == "--video-fault" && hasValue) {
            const std::string& fault = arguments[++i];
            if (fault == "drop-unicast")
                videoFault = node::StudentNode::VideoFault::dropUnicast;
            else if (fault == "corrupt")
                videoFault = node::StudentNode::VideoFault::corrupt;
            else
                return fail("--video-fault must be drop-unicast or corrupt");
        } else if (a == "--teacher-key-tofu") {
            teacherKeyTOFU = true;
        } else if (a == "--enable-tls" || a == "--disable-tls") {
            processArguments.push_back(a);
        } else {
            return fail("unknown argument " + a);
        }
    }
    // Running without the classroom's key would leave this machine open to anyone.
    if (const auto problem = protocol::ClassroomAuth::pinFileProblem(processArguments))
        return fail(*problem);
    // Set after the pin check, so only an accepted argument list is made visible to the rest of
    // the process.
    runtime::setProcessArguments(processArguments);
    // For comparing with the fingerprint the teacher's console shows.
    if (teacherKey)
        std::cout << "teacher key fingerprint " << protocol::TeacherKey::fingerprint(*teacherKey)
                  << std::endl;
    if (name.empty()) {
        char host[256] = {};
        // The last byte stays zero, so the name is terminated even if gethostname truncates it.
        gethostname(host, sizeof host - 1);
        name = host;
    }

    runtime::AsioMainLoop loop;
    // The gate lets other threads post work onto the main loop until it is closed.
    runtime::ExecutorGate toMain(runtime::executorOf(loop));
    std::mutex outputMutex;
    // The mutex keeps lines from different nodes and threads from being mixed together.
    const auto output = [&outputMutex](const std::string& line) {
        std::lock_guard lock(outputMutex);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
    std::vector<std::shared_ptr<node::StudentNode>> nodes;
    std::vector<std::shared_ptr<node::ScreenMonitor>> monitors;
    for (long i = 0; i < count; ++i) {
        node::StudentNode::Options options;
        char suffix[32];
        // With name "lab" and count 3, the nodes are named lab-01, lab-02 and lab-03; a single
        // node keeps the bare name.
        std::snprintf(suffix, sizeof suffix, "-%02ld", i + 1);
        options.name = count == 1 ? name : name + suffix;
        options.role = role;
        // The first node takes the requested port; the others let the system choose.
        options.port = i == 0 ? port : std::optional<std::uint16_t>(0);
        options.decode = decode;
        options.maxReadBitsPerSecond = maxReadBitsPerSecond;
        options.frameLog = frameLog;
        options.glass = glass;
        options.teacherKey = teacherKey;
        options.moreTeacherKeys = moreTeacherKeys;
        options.videoFault = videoFault;
        // Trust on first use applies only when no teacher key was given.
        options.trustTeacherOnFirstUse = teacherKeyTOFU && !teacherKey;
        // Each node gets its own screen monitor, kept in monitors so it can be stopped at exit.
        if (watchScreen) {
            node::ScreenMonitor::Options watch;
            watch.mainThread = toMain.executor();
            watch.log = output;
            monitors.push_back(node::ScreenMonitor::create(std::move(watch)));
            options.actions = std::make_shared<node::StandInActions>(monitors.back());
        }
        auto n = node::StudentNode::create(options, loop, toMain.executor(), output);
        // A node that fails to start ends the process with status 1.
        if (!n->start())
            return 1;
        nodes.push_back(std::move(n));
    }

    // A test lifts or imposes the read limit while the class runs. The reader blocks in getline
    // for the life of the process, so it is detached; it reaches the nodes only through the
    // gate, which is closed before they go.
    std::thread([post = toMain.executor(), &nodes, &output] {
        std::string line;
        while (std::getline(std::cin, line)) {
            // A carriage return is dropped, so lines ending in CRLF are read the same as plain
            // ones.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty())
                continue;
            std::optional<std::uint64_t> rate;
            if (line == "max-rate off") {
                rate = 0;
            } else if (line.rfind("max-rate ", 0) == 0) {
                // The text after the nine characters of "max-rate " must be 1 to 10,000,000
                // kbit/s, or the line is reported as unknown.
                if (const auto kbps = runtime::parseInteger(line.substr(9), 1, 10'000'000))
                    rate = static_cast<std::uint64_t>(*kbps) * 1000;
            }
            if (!rate) {
                // Even the error message is written from the main loop, through the gate.
                post([&output, line] {
                    output("kalvora-node: unknown input \"" + line +
                           "\" (expected max-rate KBPS or max-rate off)");
                });
                continue;
            }
            // The new rate is applied to every node on the main loop, never from the reader
            // thread.
            post([&nodes, bits = *rate] {
                for (auto& n : nodes)
                    n->setMaxReadRate(bits);
            });
        }
    }).detach();

    loop.runUntilTerminated();
    // Closing the gate first means nothing posted by the reader thread can reach nodes that are
    // stopping or gone.
    toMain.close();
    for (auto& n : nodes)
        n->stop();
    for (auto& m : monitors)
        m->stop();
    // Releasing the nodes here, before the log is flushed, lets anything they log while being
    // destroyed reach the flush.
    nodes.clear();
    runtime::DiagLog::flush();
    return 0;
}
