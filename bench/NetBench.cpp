// Peer links over 127.0.0.1: video fan-out throughput, the sender's CPU cost of fan-out, and
// command round trips with and without TLS. The teacher side is always the dialling (client)
// side; the students are server-mode connections behind a loopback acceptor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SmokeRun.hpp"
#include "net/PeerConnection.hpp"
#include "protocol/CommandMessage.hpp"
#include "protocol/H264Frame.hpp"
#include "protocol/TeacherIdentity.hpp"
#include "protocol/TeacherSignature.hpp"
#include "runtime/Executor.hpp"
#include "runtime/ProcessArguments.hpp"
#include "runtime/SerialQueue.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using kalvora::net::AcceptedConnection;
using kalvora::net::ConnectionState;
using kalvora::net::PeerConnection;
using kalvora::net::PeerTransport::ConnectionParameters;
using kalvora::protocol::CommandMessage;
using kalvora::protocol::CommandType;
using kalvora::runtime::Bytes;
using kalvora::runtime::SerialQueue;
using kalvora::runtime::SharedBytes;
using Clock = std::chrono::steady_clock;

constexpr auto patience = std::chrono::seconds(20);
constexpr std::size_t videoMessageSize = 100'000;
constexpr int fanoutConnections = 50;
// Set only in the environment of the receiver process the CPU benchmark starts.
constexpr const char* receiverEnvironment = "KALVORA_NET_BENCH_RECEIVER";
constexpr const char* receiverBenchmarkName = "NetReceiverProcess";

// What the student side has received, per connection in accept order.
struct Deliveries {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint64_t> frames;
    std::vector<std::uint64_t> bytes;
    std::uint64_t totalFrames = 0;
    int ready = 0;

    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, patience, done);
    }
    bool everyoneHas(std::uint64_t count) const {
        return std::all_of(frames.begin(), frames.end(), [&](auto n) { return n >= count; });
    }
};

// Student nodes in this process: accepts on 127.0.0.1, wraps every connection in a server-mode
// PeerConnection that counts video and answers ping with pong carrying the same payload. The
// parameters are read once, as a real listener does when it starts.
class LoopbackStudents {
  public:
    LoopbackStudents()
        : parameters_(kalvora::net::PeerTransport::webSocketParameters()),
          acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          deliveries_(std::make_shared<Deliveries>()) {
        acceptNext();
        thread_ = std::thread([this] { io_.run(); });
    }

    ~LoopbackStudents() {
        asio::post(io_, [this] { acceptor_.close(); });
        thread_.join();
        std::lock_guard lock(serversMutex_);
        for (auto& server : servers_) {
            server->setOnFrame(nullptr);
            server->setOnCommand(nullptr);
            server->setOnStateChange(nullptr);
            server->close();
        }
    }

    LoopbackStudents(const LoopbackStudents&) = delete;
    LoopbackStudents& operator=(const LoopbackStudents&) = delete;

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    Deliveries& deliveries() { return *deliveries_; }

  private:
    void acceptNext() {
        acceptor_.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
            if (error)
                return;
            kalvora::net::PeerTransport::applySocketOptions(socket.native_handle());
            boost::system::error_code ignored;
            const auto remote = socket.remote_endpoint(ignored);
            // Field by field: the hand-over gains fields the listener fills, which these
            // loopback students leave at their defaults.
            AcceptedConnection accepted;
            accepted.socket = kalvora::runtime::UniqueFd(socket.release());
            accepted.parameters = parameters_;
            accepted.remoteHost = remote.address().to_string();
            accepted.remotePort = remote.port();
            start(std::move(accepted));
            acceptNext();
        });
    }

    void start(AcceptedConnection accepted) {
        // Each student is its own node with its own command queue.
        SerialQueue commands("kalvora.bench.student");
        auto server =
            PeerConnection::accept(std::move(accepted), kalvora::runtime::executorOf(commands));
        std::size_t index = 0;
        {
            std::lock_guard lock(deliveries_->mutex);
            index = deliveries_->frames.size();
            deliveries_->frames.push_back(0);
            deliveries_->bytes.push_back(0);
        }
        auto deliveries = deliveries_;
        server->setOnFrame([deliveries, index](const SharedBytes& data) {
            {
                std::lock_guard lock(deliveries->mutex);
                ++deliveries->frames[index];
                deliveries->bytes[index] += data->size();
                ++deliveries->totalFrames;
            }
            deliveries->changed.notify_all();
        });
        server->setOnStateChange([deliveries](ConnectionState state, const std::string&) {
            if (state != ConnectionState::ready)
                return;
            {
                std::lock_guard lock(deliveries->mutex);
                ++deliveries->ready;
            }
            deliveries->changed.notify_all();
        });
        std::weak_ptr<PeerConnection> weak = server;
        server->setOnCommand([weak](const CommandMessage& message) {
            if (message.type != CommandType::ping)
                return;
            if (auto self = weak.lock())
                self->send(
                    CommandMessage(CommandType::pong, "student", "Student", message.payload));
        });
        server->start();
        std::lock_guard lock(serversMutex_);
        servers_.push_back(std::move(server));
    }

    const ConnectionParameters parameters_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::shared_ptr<Deliveries> deliveries_;
    std::mutex serversMutex_;
    std::vector<std::shared_ptr<PeerConnection>> servers_;
    std::thread thread_;
};

// The teacher's side: dialling connections that share one command queue, as the console does.
struct TeacherState {
    std::mutex mutex;
    std::condition_variable changed;
    int ready = 0;
    int failed = 0;
    std::string lastError;
    // Ping bookkeeping: per connection the send time of the current round.
    std::vector<Clock::time_point> sentAt;
    std::string round;
    int answered = 0;
    std::vector<double> latenciesMs;
};

class Teachers {
  public:
    Teachers(std::uint16_t port, int count)
        : queue_("kalvora.bench.teacher"), state_(std::make_shared<TeacherState>()) {
        state_->sentAt.resize(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            auto client =
                PeerConnection::connect("127.0.0.1", port, kalvora::runtime::executorOf(queue_));
            auto state = state_;
            client->setOnStateChange([state](ConnectionState s, const std::string& error) {
                {
                    std::lock_guard lock(state->mutex);
                    if (s == ConnectionState::ready)
                        ++state->ready;
                    if (s == ConnectionState::failed) {
                        ++state->failed;
                        state->lastError = error;
                    }
                }
                state->changed.notify_all();
            });
            const auto index = static_cast<std::size_t>(i);
            client->setOnCommand([state, index](const CommandMessage& message) {
                const auto now = Clock::now();
                {
                    std::lock_guard lock(state->mutex);
                    if (message.type != CommandType::pong ||
                        message.payload != state->round + ":" + std::to_string(index))
                        return;
                    state->latenciesMs.push_back(
                        std::chrono::duration<double, std::milli>(now - state->sentAt[index])
                            .count());
                    ++state->answered;
                }
                state->changed.notify_all();
            });
            client->start();
            clients_.push_back(std::move(client));
        }
    }

    ~Teachers() {
        for (auto& client : clients_) {
            client->setOnStateChange(nullptr);
            client->setOnCommand(nullptr);
            client->close();
        }
        // Lets the cancellations already posted run before the queue's last holder goes.
        queue_.sync([] {});
    }

    Teachers(const Teachers&) = delete;
    Teachers& operator=(const Teachers&) = delete;

    // Empty when every connection is ready, else why not.
    std::string waitReady(Deliveries& students) {
        const int count = static_cast<int>(clients_.size());
        {
            std::unique_lock lock(state_->mutex);
            if (!state_->changed.wait_for(
                    lock, patience, [&] { return state_->ready == count || state_->failed > 0; }))
                return "connections did not become ready in time";
            if (state_->failed > 0)
                return "connection failed: " + state_->lastError;
        }
        if (!students.waitFor([&] { return students.ready >= count; }))
            return "student side did not become ready in time";
        return {};
    }

    std::vector<std::shared_ptr<PeerConnection>>& clients() { return clients_; }
    TeacherState& state() { return *state_; }

  private:
    SerialQueue queue_;
    std::shared_ptr<TeacherState> state_;
    std::vector<std::shared_ptr<PeerConnection>> clients_;
};

struct VideoWire {
    SharedBytes key;
    SharedBytes delta;
};

// KVFR-wrapped KVHV access units, videoMessageSize bytes on the wire each.
VideoWire makeVideoWire() {
    const std::size_t payloadSize = videoMessageSize - PeerConnection::frameMagic.size() -
                                    kalvora::protocol::H264Frame::headerSize;
    Bytes payload(payloadSize);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i * 131 + 7);
    auto wrap = [&](bool key) {
        auto kvhv = kalvora::protocol::packH264Frame(payload, key, std::nullopt, std::nullopt);
        auto wire = PeerConnection::packWireFrame(*kvhv);
        return std::make_shared<const Bytes>(std::move(wire.wire));
    };
    return {wrap(true), wrap(false)};
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// ---- Video throughput ---------------------------------------------------------------------

// Sends `frames` messages (a keyframe first) to every connection. The sender keeps at most two
// undelivered frames per connection, the window flow control allows, so nothing is dropped and
// the figure is what the link carries rather than what the queue discards.
// The figure is payload Mbit/s per receiving connection. The students share this process and
// its I/O pool, so with 50 of them their receive work competes with the sender's.
void videoThroughput(benchmark::State& state, int connections, int frames, const char* figure) {
    const auto wire = makeVideoWire();
    for (auto _ : state) {
        LoopbackStudents students;
        Teachers teachers(students.port(), connections);
        if (auto error = teachers.waitReady(students.deliveries()); !error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        auto& deliveries = students.deliveries();
        const auto start = Clock::now();
        for (int i = 0; i < frames; ++i) {
            const auto needed = static_cast<std::uint64_t>(std::max(0, i - 1));
            if (!deliveries.waitFor([&] { return deliveries.everyoneHas(needed); })) {
                state.SkipWithError("frames were not delivered in time");
                return;
            }
            for (auto& client : teachers.clients())
                client->sendPrepackedFrame(i == 0 ? wire.key : wire.delta, i == 0, true);
        }
        if (!deliveries.waitFor(
                [&] { return deliveries.everyoneHas(static_cast<std::uint64_t>(frames)); })) {
            state.SkipWithError("the last frames were not delivered in time");
            return;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::uint64_t bytes = 0;
        {
            std::lock_guard lock(deliveries.mutex);
            for (auto b : deliveries.bytes)
                bytes += b;
        }
        const double perConnection = static_cast<double>(bytes) / connections * 8 / seconds / 1e6;
        state.SetIterationTime(seconds);
        state.counters[figure] = perConnection;
        state.counters["aggregate_mbps"] = perConnection * connections;
    }
    state.SetLabel(std::string("figure=") + figure);
}

void BM_NetVideoOne(benchmark::State& state) {
    videoThroughput(state, 1, kalvora::bench::measuredOr(4000, 40), "net.video_mbps_1");
}
void BM_NetVideoFifty(benchmark::State& state) {
    videoThroughput(state, fanoutConnections, kalvora::bench::measuredOr(300, 5),
                    "net.video_mbps_50");
}

// ---- Sender CPU for fan-out ---------------------------------------------------------------
//
// Method: the students run in a separate receiver process, so their decoding and callback work
// does not land on this process's I/O pool and in its CPU time. This process may already run
// threads (the I/O pool, other benchmarks' workers), so the receiver is not a plain fork() of it:
// the child calls only async-signal-safe functions and execs /proc/self/exe straight away with a
// filter that selects a benchmark registered only when an environment variable names its socket.
// That fresh process starts its own I/O pool, listens on 127.0.0.1, writes its port into the
// socket (one end of a socket pair) and answers delivery queries on it until the parent closes
// its end. A socket rather than a pipe, so a receiver that dies cannot kill the parent with
// SIGPIPE.
//
// The parent offers the same stream, frames at a fixed rate (a keyframe first), to 1 and then
// to 50 connections, and takes getrusage(RUSAGE_SELF) user+system time from the first frame to
// the moment the receiver confirms the last delivery. Idle time between frames costs nothing;
// what differs between the two runs is the cost of writing every frame 50 times.

const int cpuFrames = kalvora::bench::measuredOr(120, 10);
constexpr auto cpuFrameInterval = std::chrono::microseconds(16'667);  // 60 frames per second

bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readAll(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The receiver process's whole life; never returns to the benchmark runner, whose report and
// result file belong to the parent.
void BM_NetReceiverProcess(benchmark::State& state) {
    for (auto _ : state) {
    }
    int link = -1;
    const char* value = std::getenv(receiverEnvironment);
    if (value == nullptr || std::sscanf(value, "%d", &link) != 1)
        ::_exit(2);
    {
        LoopbackStudents students;
        const std::uint16_t port = students.port();
        if (!writeAll(link, &port, sizeof port))
            ::_exit(3);
        char request = 0;
        while (readAll(link, &request, 1)) {
            std::uint64_t total = 0;
            {
                std::lock_guard lock(students.deliveries().mutex);
                total = students.deliveries().totalFrames;
            }
            if (!writeAll(link, &total, sizeof total))
                break;
        }
    }
    ::_exit(0);
}

[[maybe_unused]] const bool receiverRegistered = [] {
    if (std::getenv(receiverEnvironment) != nullptr)
        benchmark::RegisterBenchmark(receiverBenchmarkName, BM_NetReceiverProcess)->Iterations(1);
    return true;
}();

class ReceiverProcess {
  public:
    ReceiverProcess() {
        int ends[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        // Everything the child needs is built before fork(): after it, only async-signal-safe
        // calls until exec.
        const std::string filter =
            std::string("--benchmark_filter=^") + receiverBenchmarkName + "/";
        const std::string variable =
            std::string(receiverEnvironment) + "=" + std::to_string(ends[0]);
        std::vector<char*> argv{const_cast<char*>("kalvora_bench"),
                                const_cast<char*>(filter.c_str()), nullptr};
        std::vector<char*> envp;
        for (char** e = environ; *e != nullptr; ++e)
            envp.push_back(*e);
        envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);

        pid_ = ::fork();
        if (pid_ == 0) {
            ::fcntl(ends[0], F_SETFD, 0);
            // The receiver's own benchmark header and log lines would only clutter the report.
            if (devNull >= 0) {
                ::dup2(devNull, STDOUT_FILENO);
                ::dup2(devNull, STDERR_FILENO);
            }
            ::execve("/proc/self/exe", argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(ends[0]);
        if (devNull >= 0)
            ::close(devNull);
        link_ = ends[1];
        if (pid_ < 0) {
            closeLink();
            return;
        }
        // A receiver that hangs must not hang the benchmark.
        const timeval limit{static_cast<time_t>(patience.count()), 0};
        ::setsockopt(link_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::uint16_t port = 0;
        if (readAll(link_, &port, sizeof port))
            port_ = port;
    }

    ~ReceiverProcess() {
        closeLink();
        if (pid_ <= 0)
            return;
        // Closing our end ends the receiver; it is killed only if it does not go.
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    ReceiverProcess(const ReceiverProcess&) = delete;
    ReceiverProcess& operator=(const ReceiverProcess&) = delete;

    std::optional<std::uint16_t> port() const { return port_; }

    std::optional<std::uint64_t> deliveredFrames() {
        const char request = 'q';
        std::uint64_t total = 0;
        if (!writeAll(link_, &request, 1) || !readAll(link_, &total, sizeof total))
            return std::nullopt;
        return total;
    }

  private:
    void closeLink() {
        if (link_ >= 0)
            ::close(link_);
        link_ = -1;
    }

    pid_t pid_ = -1;
    int link_ = -1;
    std::optional<std::uint16_t> port_;
};

struct CpuRun {
    double cpuSeconds = 0;
    double deliveredFraction = 0;
};

std::optional<CpuRun> senderCpu(ReceiverProcess& receiver, int connections, const VideoWire& wire,
                                std::string& error) {
    const auto before = receiver.deliveredFrames();
    if (!before) {
        error = "the receiver process stopped answering";
        return std::nullopt;
    }
    Deliveries unused;
    unused.ready = connections;  // readiness of the far side is not visible across processes
    Teachers teachers(*receiver.port(), connections);
    if (error = teachers.waitReady(unused); !error.empty())
        return std::nullopt;

    const double cpuBefore = cpuSeconds();
    auto next = Clock::now();
    for (int i = 0; i < cpuFrames; ++i) {
        std::this_thread::sleep_until(next);
        next += cpuFrameInterval;
        for (auto& client : teachers.clients())
            client->sendPrepackedFrame(i == 0 ? wire.key : wire.delta, i == 0, true);
    }
    const auto expected =
        static_cast<std::uint64_t>(cpuFrames) * static_cast<std::uint64_t>(connections);
    std::uint64_t delivered = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // Frames the flow control dropped never arrive: stop waiting once nothing more comes.
    std::uint64_t previous = ~std::uint64_t{0};
    while (Clock::now() < deadline) {
        const auto now = receiver.deliveredFrames();
        if (!now) {
            error = "the receiver process stopped answering";
            return std::nullopt;
        }
        delivered = *now - *before;
        if (delivered >= expected || delivered == previous)
            break;
        previous = delivered;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    CpuRun run;
    run.cpuSeconds = cpuSeconds() - cpuBefore;
    run.deliveredFraction = static_cast<double>(delivered) / static_cast<double>(expected);
    return run;
}

void BM_NetFanoutCpu(benchmark::State& state) {
    constexpr const char* figure = "net.fanout50_vs_1_cpu_ratio";
    const auto wire = makeVideoWire();
    for (auto _ : state) {
        ReceiverProcess receiver;
        if (!receiver.port()) {
            state.SkipWithError("the receiver process did not start");
            return;
        }
        std::string error;
        const auto one = senderCpu(receiver, 1, wire, error);
        const auto fifty = one ? senderCpu(receiver, fanoutConnections, wire, error) : std::nullopt;
        if (!one || !fifty) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.counters[figure] = one->cpuSeconds > 0 ? fifty->cpuSeconds / one->cpuSeconds : 0;
        state.counters["cpu1_ms"] = one->cpuSeconds * 1e3;
        state.counters["cpu50_ms"] = fifty->cpuSeconds * 1e3;
        state.counters["delivered1"] = one->deliveredFraction;
        state.counters["delivered50"] = fifty->deliveredFraction;
    }
    state.SetLabel(std::string("figure=") + figure);
}

// ---- Command round trips ------------------------------------------------------------------

const int pingRounds = kalvora::bench::measuredOr(100, 5);

struct PingResult {
    double p50Ms = 0;
    double p99Ms = 0;
};

// Sets the process arguments for the lifetime of the object; both sides read them when their
// connection parameters are made.
class ArgumentsOverride {
  public:
    explicit ArgumentsOverride(kalvora::runtime::Arguments arguments)
        : saved_(kalvora::runtime::processArguments()) {
        kalvora::runtime::setProcessArguments(std::move(arguments));
    }
    ~ArgumentsOverride() { kalvora::runtime::setProcessArguments(saved_); }
    ArgumentsOverride(const ArgumentsOverride&) = delete;
    ArgumentsOverride& operator=(const ArgumentsOverride&) = delete;

  private:
    kalvora::runtime::Arguments saved_;
};

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto rank =
        static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Every message the teacher side sends carries the teacher's signature while it is held.
class SigningOverride {
  public:
    SigningOverride() {
        if (auto identity = kalvora::protocol::TeacherIdentity::generate())
            kalvora::protocol::TeacherSignature::installProcessSigner(
                std::make_shared<const kalvora::protocol::TeacherIdentity>(std::move(*identity)));
    }
    ~SigningOverride() { kalvora::protocol::TeacherSignature::installProcessSigner(nullptr); }
    SigningOverride(const SigningOverride&) = delete;
    SigningOverride& operator=(const SigningOverride&) = delete;
    bool active() const { return kalvora::protocol::TeacherSignature::processSigner() != nullptr; }
};

std::optional<PingResult> measurePing(bool tls, bool signedMessages, std::string& error) {
    std::optional<SigningOverride> signing;
    if (signedMessages) {
        signing.emplace();
        if (!signing->active()) {
            error = "no teacher identity could be made";
            return std::nullopt;
        }
    }
    std::optional<ArgumentsOverride> arguments;
    if (tls)
        arguments.emplace(kalvora::runtime::Arguments{"kalvora_bench", "--classroom-pin", "730514",
                                                      "--enable-tls"});
    LoopbackStudents students;
    Teachers teachers(students.port(), fanoutConnections);
    if (error = teachers.waitReady(students.deliveries()); !error.empty())
        return std::nullopt;
    for (auto& client : teachers.clients()) {
        if (client->isEncrypted() != tls) {
            error = "the connections were not set up as asked (TLS on or off)";
            return std::nullopt;
        }
    }
    auto& state = teachers.state();
    for (int round = 0; round < pingRounds; ++round) {
        {
            std::lock_guard lock(state.mutex);
            state.round = std::to_string(round);
            state.answered = 0;
        }
        for (std::size_t i = 0; i < teachers.clients().size(); ++i) {
            const CommandMessage ping(CommandType::ping, "teacher", "Teacher",
                                      std::to_string(round) + ":" + std::to_string(i));
            {
                std::lock_guard lock(state.mutex);
                state.sentAt[i] = Clock::now();
            }
            // Signed for each desk and its link, as the console signs a ping round.
            if (signedMessages)
                teachers.clients()[i]->send(kalvora::protocol::TeacherSignature::signedForSending(
                    ping, kalvora::protocol::TeacherSignature::Recipient{
                              "desk-" + std::to_string(i), "link-challenge-" + std::to_string(i),
                              "127.0.0.1 > 127.0.0.1"}));
            else
                teachers.clients()[i]->send(ping);
        }
        std::unique_lock lock(state.mutex);
        if (!state.changed.wait_for(lock, patience,
                                    [&] { return state.answered == fanoutConnections; })) {
            error = "pongs did not arrive in time";
            return std::nullopt;
        }
    }
    std::lock_guard lock(state.mutex);
    return PingResult{percentile(state.latenciesMs, 0.50), percentile(state.latenciesMs, 0.99)};
}

// One measurement per stack, shared by the figures that read it.
std::optional<PingResult> pingResult(bool tls, bool signedMessages, std::string& error) {
    static std::optional<PingResult> cached[2][2];
    auto& slot = cached[tls ? 1 : 0][signedMessages ? 1 : 0];
    if (!slot)
        slot = measurePing(tls, signedMessages, error);
    return slot;
}

void pingFigure(benchmark::State& state, bool tls, bool p99, const char* figure,
                bool signedMessages = false) {
    for (auto _ : state) {
        std::string error;
        const auto result = pingResult(tls, signedMessages, error);
        if (!result) {
            state.SkipWithError(error.c_str());
            return;
        }
        // The names end in the connection count, so the figures are counters (milliseconds).
        const double ms = p99 ? result->p99Ms : result->p50Ms;
        state.SetIterationTime(ms / 1e3);
        state.counters[figure] = ms;
        state.counters["p50_ms"] = result->p50Ms;
        state.counters["p99_ms"] = result->p99Ms;
    }
    state.SetLabel(std::string("figure=") + figure);
}

void BM_NetPingP50(benchmark::State& state) {
    pingFigure(state, false, false, "net.ping_p50_ms_50");
}
void BM_NetPingP99(benchmark::State& state) {
    pingFigure(state, false, true, "net.ping_p99_ms_50");
}
void BM_NetPingP99Tls(benchmark::State& state) {
    pingFigure(state, true, true, "net.ping_p99_ms_50_tls");
}
void BM_NetPingP99Signed(benchmark::State& state) {
    pingFigure(state, false, true, "net.ping_p99_ms_50_signed", true);
}

}  // namespace

BENCHMARK(BM_NetFanoutCpu)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetVideoOne)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetVideoFifty)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetPingP50)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetPingP99)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetPingP99Tls)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetPingP99Signed)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
