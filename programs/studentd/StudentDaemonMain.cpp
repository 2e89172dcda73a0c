// kalvora-studentd: the student machine's system service. It runs as root from boot, keeps the
// link to the teacher (at the login screen too), the lock and stream state, power, brightness
// and the wipe, and keeps one kalvora-student agent on screen in the desk session, as its user.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "node/StudentNode.hpp"
#include "platform/dbus/DBusConnection.hpp"
#include "platform/dbus/LoginSessions.hpp"
#include "platform/linux/UserProcess.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "protocol/TeacherIdentity.hpp"
#include "runtime/AsioMainLoop.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/Paths.hpp"
#include "runtime/ProcessArguments.hpp"
#include "runtime/ProcessSetup.hpp"
#include "runtime/SettingsStore.hpp"
#include "runtime/WorkerThread.hpp"
#include "student/AgentHub.hpp"
#include "student/ServiceMachine.hpp"
#include "student/StudentAgent.hpp"
#include "student/StudentConfig.hpp"
#include "student/StudentSettings.hpp"

using namespace kalvora;

namespace {

constexpr std::string_view usage =
    "usage: kalvora-studentd [--config FILE] [--classroom-key FILE] [--state-dir DIR]\n"
    "                        [--run-dir DIR] [--agent PROGRAM]\n"
    "The student machine's system service (root). Defaults: /etc/kalvora/student.conf,\n"
    "/etc/kalvora/classroom.key, /var/lib/kalvora-student, /run/kalvora-student, and\n"
    "kalvora-student beside this program.\n";

// A classroom key that is not there yet is looked for again this often: IT staff who copy it in
// bring the machine online without restarting anything.
constexpr double keyRetrySeconds = 5.0;

// The service's own variables an agent it starts also gets.
const std::vector<std::string> agentPassThrough = {
    "LANG",          "LC_ALL",      "KALVORA_STUDENT_VIEWER", "QT_QPA_PLATFORM", "ASAN_OPTIONS",
    "UBSAN_OPTIONS", "LSAN_OPTIONS"};

struct Paths {
    std::filesystem::path config{std::string(student::defaultConfigFile)};
    std::filesystem::path classroomKey{std::string(student::defaultClassroomKeyFile)};
    std::filesystem::path stateDir{"/var/lib/kalvora-student"};
    std::filesystem::path runDir{"/run/kalvora-student"};
    std::filesystem::path agent;
};

// Every line goes to the diagnostic log and to standard output, which is the journal.
void logLine(const std::string& line) {
    runtime::DiagLog::logAndPrint(line);
}

std::filesystem::path selfPath() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("/usr/sbin/kalvora-studentd") : self;
}

// Readable input on a descriptor, through the loop's io_context; the token stops it.
std::shared_ptr<void> watchFd(boost::asio::io_context& context, int fd,
                              std::function<void()> readable) {
    struct Watch {
        explicit Watch(boost::asio::io_context& c, int fd) : stream(c, ::dup(fd)) {}
        ~Watch() {
            boost::system::error_code ignored;
            stream.cancel(ignored);
            stream.close(ignored);
        }
        boost::asio::posix::stream_descriptor stream;
        std::function<void()> readable;
        void arm(std::weak_ptr<Watch> weak) {
            stream.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                              [weak](const boost::system::error_code& ec) {
                                  auto self = weak.lock();
                                  if (ec || !self)
                                      return;
                                  auto call = self->readable;
                                  self->arm(weak);
                                  call();
                              });
        }
    };
    auto watch = std::make_shared<Watch>(context, fd);
    watch->readable = std::move(readable);
    watch->arm(watch);
    return watch;
}

class StudentService {
  public:
    StudentService(Paths paths, student::StudentConfig config)
        : paths_(std::move(paths)),
          config_(std::move(config)),
          store_(paths_.stateDir / "state.json"),
          settings_(store_, "/"),
          worker_("kalvora.studentd.actions") {}

    bool start() {
        gate_ = std::make_unique<runtime::ExecutorGate>(runtime::executorOf(loop_));
        systemBus_ = platform::DBusConnection::openSystem();
        settings_.setAutoUnlockMinutes(config_.autoUnlockMinutes);

        student::AgentHub::Options hub{loop_};
        hub.watch = [this](int fd, std::function<void()> readable) {
            return watchFd(loop_.context(), fd, std::move(readable));
        };
        hub.startAgent = [this](const platform::LoginSession& session,
                                const student::AgentHub::SessionEnvironment& known)
            -> std::optional<student::AgentHub::Started> { return startAgent(session, known); };
        hub.sessionOf = &student::sessionOfProcess;
        hub.log = &logLine;
        hub.tellTeacher = [this](const std::string& text) {
            if (node_)
                node_->tellTeacher(text);
        };
        hub.unlockRequested =
            [this](const std::string& password,
                   std::function<void(const student::agentwire::UnlockAnswer&)> answer) {
                agent_->emergencyUnlock(password, [answer](bool unlocked, const std::string& text) {
                    answer({unlocked, text});
                });
            };
        hub_ = student::AgentHub::create(std::move(hub));
        if (!hub_->listen(paths_.runDir / std::string(student::agentwire::socketName)))
            return false;
        hub_->start();

        student::ServiceMachineOptions machine;
        machine.systemBus = systemBus_;
        machine.self = selfPath();
        machine.desk = [this] {
            std::lock_guard lock(deskMutex_);
            return desk_;
        };
        machine.launch = [this](const std::string& identifier) {
            return launchInSession(identifier, false);
        };
        machine.openUrl = [this](const std::string& address) {
            return launchInSession(address, true);
        };
        student::StudentAgent::Dependencies dependencies{
            settings_, loop_, *hub_, student::serviceMachineControls(std::move(machine)),
            [this](std::function<void()> task) { worker_.post(std::move(task)); }, &logLine,
            [this](const std::string& text) {
                if (node_)
                    node_->tellTeacher(text);
            },
            [this] {
                return config_.wipeFolders.value_or(std::vector<std::filesystem::path>{});
            }};
        // The desk's agent captures the screen; the lab's file may forbid it.
        dependencies.watcher = hub_;
        dependencies.watchingAllowed = config_.monitoring;
        agent_ = student::StudentAgent::create(std::move(dependencies));
        agent_->start();

        sessions_ = platform::LoginSessions::watch(
            systemBus_, [this](const std::vector<platform::LoginSession>& sessions) {
                const auto desk = platform::activeDeskSession(sessions);
                {
                    std::lock_guard lock(deskMutex_);
                    desk_ = desk;
                }
                gate_->executor()([this, desk] { hub_->deskChanged(desk); });
            });
        startLinkWhenKeyed();
        return true;
    }

    void stop() {
        keyTimer_.cancel();
        if (gate_)
            gate_->close();
        if (sessions_)
            sessions_->stop();
        if (node_)
            node_->stop();
        if (agent_)
            agent_->stop();
        if (hub_)
            hub_->stop();
    }

    runtime::AsioMainLoop& loop() { return loop_; }

  private:
    // The link comes up only with the classroom key: without it anyone on the network could
    // command this machine, and a service that is up but silent is the safe way to wait.
    void startLinkWhenKeyed() {
        const auto keyFile = student::readClassroomKeyFile(paths_.classroomKey);
        for (const auto& problem : keyFile.problems)
            logLine(problem.describe());
        if (!keyFile.key) {
            if (!keyWaitLogged_)
                logLine("沒有教室金鑰：在 " + paths_.classroomKey.string() +
                        " 可讀之前不與任何老師連線");
            keyWaitLogged_ = true;
            keyTimer_ = loop_.postAfter(keyRetrySeconds, [this] { startLinkWhenKeyed(); });
            return;
        }
        runtime::Arguments arguments{
            "kalvora-studentd", std::string(protocol::ClassroomAuth::pinFileArgument),
            paths_.classroomKey.string(),
            std::string(config_.tls ? protocol::ClassroomAuth::enableTLSArgument
                                    : protocol::ClassroomAuth::disableTLSArgument)};
        runtime::setProcessArguments(arguments);

        node::StudentNode::Options node;
        node.name = config_.name;
        node.role = config_.role;
        node.port = config_.port;
        node.requireTeacherKey = true;
        switch (config_.teacherTrust) {
            case student::TeacherTrust::unset:
                logLine("設定檔沒有指定老師（teachers）：不執行任何老師的指令");
                break;
            case student::TeacherTrust::firstUse:
                // A teacher kept from an earlier first use stays the only one.
                node.teacherKey = settings_.teacherKey();
                node.trustTeacherOnFirstUse = !node.teacherKey;
                break;
            case student::TeacherTrust::keys:
                node.moreTeacherKeys = config_.teacherKeys;
                break;
        }
        for (const auto& key : node.moreTeacherKeys)
            logLine("信任的老師金鑰指紋 " + protocol::TeacherKey::fingerprint(key));
        // Trust on first use: the tray shows whose key was taken, to compare with the console.
        if (config_.teacherTrust == student::TeacherTrust::firstUse && node.teacherKey)
            agent_->setFirstUseTeacher(protocol::TeacherKey::fingerprint(*node.teacherKey));
        node.onTeacherKeyTrusted = [this](const runtime::Bytes& key) {
            settings_.keepTrustedTeacherKey(key, &logLine);
            agent_->setFirstUseTeacher(protocol::TeacherKey::fingerprint(key));
        };
        node.actions = agent_;
        node.deskUser = [this] {
            std::lock_guard lock(deskMutex_);
            return desk_ ? desk_->user : std::string();
        };
        node_ = node::StudentNode::create(node, loop_, gate_->executor(), &logLine);
        std::weak_ptr<node::StudentNode> weakNode = node_;
        agent_->setKeyframeRequester([weakNode] {
            if (auto n = weakNode.lock())
                n->requestKeyframe();
        });
        if (!node_->start()) {
            logLine("無法開始接受老師的連線，稍後再試");
            node_.reset();
            keyTimer_ = loop_.postAfter(keyRetrySeconds, [this] { startLinkWhenKeyed(); });
        }
    }

    std::optional<student::AgentHub::Started> startAgent(
        const platform::LoginSession& session, const student::AgentHub::SessionEnvironment& known) {
        const auto user = platform::UserIdentity::lookup(session.uid);
        if (!user) {
            logLine("找不到工作階段 " + session.id + " 的使用者（uid " +
                    std::to_string(session.uid) + "）");
            return std::nullopt;
        }
        platform::SpawnRequest request;
        request.program = paths_.agent;
        request.arguments = {
            "--agent", "--socket",
            (paths_.runDir / std::string(student::agentwire::socketName)).string()};
        request.environment = student::agentEnvironment(session, *user, known, agentPassThrough);
        request.workingDirectory = user->home;
        std::string error;
        auto spawned = platform::spawnAsUser(*user, request, &error);
        if (!spawned) {
            logLine("無法啟動學生端 " + paths_.agent.string() + "：" + error);
            return std::nullopt;
        }
        return student::AgentHub::Started{spawned->pid, std::move(spawned->pidfd)};
    }

    // On the worker: asks the agent on the loop and waits for its answer.
    student::MachineControls::Outcome launchInSession(const std::string& identifier,
                                                      bool webAddress) {
        auto promise = std::make_shared<std::promise<student::MachineControls::Outcome>>();
        auto future = promise->get_future();
        gate_->executor()([this, identifier, webAddress, promise] {
            hub_->launch(identifier, webAddress, [promise](bool ok, const std::string& text) {
                promise->set_value({ok, text});
            });
        });
        if (future.wait_for(std::chrono::seconds(15)) != std::future_status::ready)
            return {false, "學生端沒有回應，可能未開啟"};
        return future.get();
    }

    const Paths paths_;
    const student::StudentConfig config_;
    runtime::AsioMainLoop loop_;
    runtime::SettingsStore store_;
    student::StudentSettings settings_;
    runtime::WorkerThread worker_;
    std::unique_ptr<runtime::ExecutorGate> gate_;
    std::shared_ptr<platform::DBusConnection> systemBus_;
    std::shared_ptr<student::AgentHub> hub_;
    std::shared_ptr<student::StudentAgent> agent_;
    std::shared_ptr<node::StudentNode> node_;
    std::shared_ptr<platform::LoginSessions> sessions_;
    runtime::TimerHandle keyTimer_;
    bool keyWaitLogged_ = false;
    std::mutex deskMutex_;
    std::optional<platform::LoginSession> desk_;
};

int fail(const std::string& message) {
    std::cerr << "kalvora-studentd: " << message << "\n" << usage;
    return 2;
}

// The folder must be root's alone: what is in it decides whether this machine comes back locked
// and which teacher it trusts.
bool ensureRootFolder(const std::filesystem::path& folder, mode_t mode) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    return ::chmod(folder.c_str(), mode) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    runtime::Arguments arguments(argv, argv + argc);
    // The wipe, already running as the session's user (see ServiceMachine.hpp).
    if (arguments.size() >= 3 && arguments[1] == student::wipeChildFlag) {
        std::vector<std::filesystem::path> folders(arguments.begin() + 3, arguments.end());
        return student::runWipeChild(arguments[2], folders);
    }
    Paths paths;
    paths.agent = selfPath().parent_path() / "kalvora-student";
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (a == "--help" || a == "-h") {
            std::cout << usage;
            return 0;
        } else if (a == "--config" && hasValue) {
            paths.config = arguments[++i];
        } else if (a == "--classroom-key" && hasValue) {
            paths.classroomKey = arguments[++i];
        } else if (a == "--state-dir" && hasValue) {
            paths.stateDir = arguments[++i];
        } else if (a == "--run-dir" && hasValue) {
            paths.runDir = arguments[++i];
        } else if (a == "--agent" && hasValue) {
            paths.agent = arguments[++i];
        } else {
            return fail("unknown argument " + a);
        }
    }
    if (::geteuid() != 0)
        return fail("must run as root (it is the kalvora-studentd system service)");
    // The diagnostic log and the state live in the state folder, whatever HOME is.
    ::setenv("XDG_STATE_HOME", paths.stateDir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", paths.stateDir.c_str(), 1);
    runtime::Paths::setApplicationFolder("log");
    runtime::tuneAllocatorForMedia();
    ::umask(077);
    if (!ensureRootFolder(paths.stateDir, 0700))
        return fail("cannot use the state folder " + paths.stateDir.string());
    if (!ensureRootFolder(paths.runDir, 0755))
        return fail("cannot use the runtime folder " + paths.runDir.string());

    auto config = student::readStudentConfig(paths.config);
    // A file someone other than root may change would let that someone choose the teacher.
    struct stat configStatus {};
    if (::stat(paths.config.c_str(), &configStatus) == 0 &&
        (configStatus.st_uid != 0 || (configStatus.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        config = student::parseStudentConfig("", paths.config);
        config.problems.push_back(
            {paths.config, 0,
             "只有 root 可以修改此檔案（目前擁有者或權限允許他人寫入）：已略過整個檔案"});
    }
    for (const auto& problem : config.problems)
        logLine(problem.describe());
    logLine("學生端服務啟動：名稱「" + config.name + "」，設定檔 " + paths.config.string());

    StudentService service(paths, std::move(config));
    if (!service.start()) {
        service.stop();
        return 1;
    }
    service.loop().runUntilTerminated();
    service.stop();
    logLine("學生端服務結束");
    runtime::DiagLog::flush();
    return 0;
}
