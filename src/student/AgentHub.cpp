#include "student/AgentHub.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "capture/H264Decoder.hpp"
#include "platform/linux/UserProcess.hpp"
#include "runtime/PeerText.hpp"

namespace kalvora::student {

namespace SeqPacket = platform::SeqPacket;

namespace {

// An application the agent does not answer for within this long is reported as not started.
constexpr double launchTimeout = 10.0;

std::string bounded(const std::string& text) {
    return runtime::PeerText::printable(text, agentwire::maxTextBytes);
}

}  // namespace

std::shared_ptr<AgentHub> AgentHub::create(Options options) {
    return std::shared_ptr<AgentHub>(new AgentHub(std::move(options)));
}

AgentHub::AgentHub(Options options) : options_(std::move(options)) {}

AgentHub::~AgentHub() {
    stop();
}

void AgentHub::log(const std::string& line) const {
    if (options_.log)
        options_.log(line);
}

bool AgentHub::listen(const std::filesystem::path& socketPath) {
    listener_ = SeqPacket::listen(socketPath, 0666);
    if (!listener_.valid()) {
        log("無法建立學生端的連線通道 " + socketPath.string() + "：" + std::strerror(errno));
        return false;
    }
    std::weak_ptr<AgentHub> weak = weak_from_this();
    if (options_.watch)
        listenerWatch_ = options_.watch(listener_.get(), [weak] {
            if (auto self = weak.lock())
                self->acceptPending();
        });
    return true;
}

void AgentHub::start() {
    std::weak_ptr<AgentHub> weak = weak_from_this();
    heartbeatTimer_ = options_.loop.repeatEvery(heartbeatInterval, [weak] {
        if (auto self = weak.lock())
            self->heartbeat();
    });
}

void AgentHub::stop() {
    stopped_ = true;
    heartbeatTimer_.cancel();
    startTimer_.cancel();
    listenerWatch_.reset();
    listener_.reset();
    std::lock_guard lock(agentMutex_);
    agent_.reset();
}

std::optional<pid_t> AgentHub::agentPid() const {
    std::lock_guard lock(agentMutex_);
    if (!agent_)
        return std::nullopt;
    return agent_->who.pid;
}

std::optional<uid_t> AgentHub::deskUser() const {
    if (!desk_)
        return std::nullopt;
    return desk_->uid;
}

// --- connections ---

void AgentHub::pump() {
    acceptPending();
    readAgent();
}

void AgentHub::acceptPending() {
    while (listener_.valid()) {
        runtime::UniqueFd socket = SeqPacket::accept(listener_.get());
        if (!socket.valid())
            return;
        const auto who = SeqPacket::peerCredentials(socket.get());
        if (!who) {
            log("拒絕學生端連線：無法得知對方是誰");
            continue;
        }
        connected(std::move(socket), *who);
    }
}

void AgentHub::connected(runtime::UniqueFd socket, const SeqPacket::PeerCredentials& who) {
    const std::string whoText =
        "pid " + std::to_string(who.pid) + "、uid " + std::to_string(who.uid);
    if (stopped_)
        return;
    if (!deskKnown_) {
        waiting_.emplace_back(std::move(socket), who);
        return;
    }
    if (!desk_ || who.uid != desk_->uid) {
        log("拒絕學生端連線（" + whoText + "）：不是這台電腦目前登入的使用者");
        return;
    }
    const bool ours = starting_ && starting_->pid == who.pid;
    if (!ours) {
        const auto session = options_.sessionOf ? options_.sessionOf(who.pid) : std::nullopt;
        if (!session || *session != desk_->id) {
            log("拒絕學生端連線（" + whoText + "）：它不屬於目前的桌面工作階段");
            return;
        }
    }
    if (agent_) {
        log("拒絕學生端連線（" + whoText + "）：此工作階段已有學生端在執行");
        return;
    }
    auto agent = std::make_shared<Agent>();
    agent->socket = std::move(socket);
    agent->who = who;
    agent->pidfd = ours ? std::move(starting_->pidfd) : platform::openProcess(who.pid);
    agent->lastAnswer = options_.loop.now();
    if (ours)
        starting_.reset();
    std::weak_ptr<AgentHub> weak = weak_from_this();
    if (options_.watch)
        agent->watch = options_.watch(agent->socket.get(), [weak] {
            if (auto self = weak.lock())
                self->readAgent();
        });
    {
        std::lock_guard lock(agentMutex_);
        agent_ = agent;
    }
    failuresInARow = 0;
    startTimer_.cancel();
    log("學生端已連線（" + whoText + (ours ? "，由服務啟動" : "") + "）");
    sendState();
    // A new agent captures nothing yet: it starts where the teacher is, with a keyframe.
    setWatchState(protocol::StudentState::Screen::idle);
    if (watchRequest_.mode != protocol::WatchMode::off)
        send(agentwire::Watch{{watchRequest_.mode, true}});
}

void AgentHub::readAgent() {
    for (;;) {
        std::shared_ptr<Agent> agent = agent_;
        if (!agent)
            return;
        auto packet = SeqPacket::receive(agent->socket.get(), agentwire::maxPacketBytes);
        switch (packet.kind) {
            case SeqPacket::Received::Kind::none:
                return;
            case SeqPacket::Received::Kind::closed:
                lose("連線已中斷");
                return;
            case SeqPacket::Received::Kind::oversized:
                lose("送來過大的訊息");
                return;
            case SeqPacket::Received::Kind::packet:
                break;
        }
        const auto message = agentwire::decodeAgentMessage(packet.bytes);
        if (!message) {
            lose("送來無法辨識的訊息");
            return;
        }
        agent->lastAnswer = options_.loop.now();
        handle(*message, std::move(packet.fd));
    }
}

void AgentHub::handle(const agentwire::AgentMessage& message, runtime::UniqueFd fd) {
    if (const auto* frame = std::get_if<agentwire::ScreenFrame>(&message)) {
        forwardFrame(*frame, fd);
    } else if (const auto* watched = std::get_if<agentwire::WatchState>(&message)) {
        setWatchState(watched->screen);
    } else if (const auto* hello = std::get_if<agentwire::Hello>(&message)) {
        environment_ = {hello->xauthority, hello->waylandDisplay, hello->sessionBus};
    } else if (const auto* request = std::get_if<agentwire::UnlockRequest>(&message)) {
        if (!options_.unlockRequested)
            return;
        std::weak_ptr<AgentHub> weak = weak_from_this();
        options_.unlockRequested(request->password, [weak](const agentwire::UnlockAnswer& a) {
            if (auto self = weak.lock())
                self->send(a);
        });
    } else if (const auto* launched = std::get_if<agentwire::Launched>(&message)) {
        const auto it = launches_.find(launched->request);
        if (it == launches_.end())
            return;
        auto done = std::move(it->second);
        launches_.erase(it);
        done(launched->ok, bounded(launched->text));
    }
    // A pong only counts as an answer, above.
}

void AgentHub::send(const agentwire::ServiceMessage& message) {
    std::shared_ptr<Agent> agent = agent_;
    if (!agent)
        return;
    // An agent whose socket is full is not reading: it is treated as one that stopped answering.
    if (SeqPacket::send(agent->socket.get(), agentwire::encode(message)) !=
        SeqPacket::SendResult::sent)
        lose("無法傳送訊息");
}

void AgentHub::sendState() {
    send(state_);
}

// --- supervision ---

void AgentHub::heartbeat() {
    reapStarted();
    if (std::shared_ptr<Agent> agent = agent_) {
        if (options_.loop.now() - agent->lastAnswer > heartbeatTimeout) {
            lose("沒有回應");
        } else {
            send(agentwire::Ping{agent->nextPing++});
        }
    }
}

void AgentHub::lose(const std::string& why) {
    std::shared_ptr<Agent> agent;
    {
        std::lock_guard lock(agentMutex_);
        agent = std::move(agent_);
    }
    if (!agent)
        return;
    // Whatever is left of it (stopped, hung, or a window still on screen) goes.
    platform::killProcess(agent->pidfd.get());
    children_.push_back(agent->who.pid);
    for (auto& [id, done] : launches_)
        done(false, "學生端已中斷，應用程式未開啟");
    launches_.clear();
    setWatchState(protocol::StudentState::Screen::noDesktop);
    const std::string line = "學生端（pid " + std::to_string(agent->who.pid) + "）" + why;
    if (state_.locked) {
        log(line + "：" + std::string(relockedText));
        if (options_.tellTeacher)
            options_.tellTeacher(std::string(relockedText) + "（" + why + "）");
    } else {
        log(line);
    }
    superviseSoon(0);
}

void AgentHub::deskChanged(const std::optional<platform::LoginSession>& desk) {
    if (!deskKnown_) {
        deskKnown_ = true;
        desk_ = desk;
        if (desk_)
            log("桌面工作階段 " + desk_->id + "（" + desk_->user + "、uid " +
                std::to_string(desk_->uid) + "）在前景");
        else
            log("沒有使用者登入桌面");
        for (auto& [socket, who] : std::exchange(waiting_, {}))
            connected(std::move(socket), who);
        superviseSoon(state_.locked ? 0 : startGrace);
        return;
    }
    const bool same = desk && desk_ && desk->id == desk_->id && desk->uid == desk_->uid;
    if (same) {
        desk_ = desk;
        return;
    }
    if (desk_)
        log("桌面工作階段 " + desk_->id + "（" + desk_->user + "）已不在前景");
    desk_ = desk;
    environment_ = {};
    // The agent of a session that ended or went to the background leaves with it: a session
    // switched back to gets one again.
    {
        std::lock_guard lock(agentMutex_);
        if (agent_) {
            platform::killProcess(agent_->pidfd.get());
            children_.push_back(agent_->who.pid);
        }
        agent_.reset();
    }
    if (starting_) {
        platform::killProcess(starting_->pidfd.get());
        children_.push_back(starting_->pid);
        starting_.reset();
    }
    failuresInARow = 0;
    startTimer_.cancel();
    if (!desk_) {
        log("沒有使用者登入桌面");
        return;
    }
    log("桌面工作階段 " + desk_->id + "（" + desk_->user + "、uid " + std::to_string(desk_->uid) +
        "）在前景");
    // A locked machine gets its lock on the new session at once, not after the grace the
    // session's own agent has to come up.
    superviseSoon(state_.locked ? 0 : startGrace);
}

void AgentHub::superviseSoon(double delay) {
    if (stopped_ || !desk_ || agent_)
        return;
    if (failuresInARow >= quickFailures)
        delay = std::max(delay, slowRetry);
    std::weak_ptr<AgentHub> weak = weak_from_this();
    startTimer_ = options_.loop.postAfter(delay, [weak] {
        if (auto self = weak.lock())
            self->startAgent();
    });
}

void AgentHub::startAgent() {
    if (stopped_ || !desk_ || agent_)
        return;
    if (starting_) {
        // The one started last did not come up in time.
        log("服務啟動的學生端（pid " + std::to_string(starting_->pid) + "）沒有在 " +
            std::to_string(static_cast<int>(startGrace)) + " 秒內連線");
        platform::killProcess(starting_->pidfd.get());
        children_.push_back(starting_->pid);
        starting_.reset();
        ++failuresInARow;
    }
    if (options_.startAgent) {
        starting_ = options_.startAgent(*desk_, environment_);
        if (starting_) {
            children_.push_back(starting_->pid);
            startingSince_ = options_.loop.now();
            log("在工作階段 " + desk_->id + " 以 " + desk_->user + " 的身分啟動學生端（pid " +
                std::to_string(starting_->pid) + "）");
        } else {
            ++failuresInARow;
            log("無法在工作階段 " + desk_->id + " 啟動學生端");
        }
    }
    superviseSoon(startGrace);
}

void AgentHub::reapStarted() {
    std::erase_if(children_, [](pid_t pid) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
    });
}

// --- applications ---

void AgentHub::launch(const std::string& identifier, bool webAddress,
                      std::function<void(bool ok, const std::string& text)> done) {
    if (!agent_) {
        done(false, webAddress ? "沒有使用者登入桌面，無法開啟網頁"
                               : "沒有使用者登入桌面，無法開啟應用程式");
        return;
    }
    const std::uint64_t id = nextLaunch_++;
    launches_[id] = std::move(done);
    send(agentwire::Launch{id, identifier, webAddress});
    std::weak_ptr<AgentHub> weak = weak_from_this();
    options_.loop.postAfter(launchTimeout, [weak, id] {
        auto self = weak.lock();
        if (!self)
            return;
        const auto it = self->launches_.find(id);
        if (it == self->launches_.end())
            return;
        auto finish = std::move(it->second);
        self->launches_.erase(it);
        finish(false, "學生端沒有回應，可能未開啟");
    });
}

// --- the screen ---

void AgentHub::showLock(const std::string& text) {
    state_.locked = true;
    state_.lockText = bounded(text);
    sendState();
    // A desk without an agent gets one now rather than after the grace.
    if (!agent_ && !starting_ && desk_) {
        startTimer_.cancel();
        superviseSoon(0);
    }
}

void AgentHub::hideLock() {
    state_.locked = false;
    state_.lockEndsAt = 0;
    sendState();
}

void AgentHub::setLockEnds(std::optional<double> unixSeconds) {
    state_.lockEndsAt = unixSeconds && *unixSeconds > 0
                            ? static_cast<std::uint64_t>(std::llround(*unixSeconds))
                            : 0;
    sendState();
}

bool AgentHub::showMessage(const std::string& from, const std::string& text) {
    if (!agent_)
        return false;
    // The node has checked the text (plain, at most 500 characters): its line breaks stay.
    send(agentwire::Notice{bounded(from), text});
    return true;
}

void AgentHub::openViewer() {
    state_.viewerOpen = true;
    state_.viewerStatus.clear();
    sendState();
}

void AgentHub::setViewerStatus(const std::string& text) {
    state_.viewerStatus = bounded(text);
    sendState();
}

void AgentHub::closeViewer() {
    state_.viewerOpen = false;
    state_.viewerStatus.clear();
    sendState();
}

void AgentHub::setTeacherConnected(bool connected, const std::string& detail) {
    state_.teacherConnected = connected;
    state_.teacherDetail = bounded(detail);
    sendState();
}

void AgentHub::setAdminPasswordSet(bool set) {
    changeState(&agentwire::ScreenState::adminPasswordSet, set);
}

void AgentHub::changeState(bool agentwire::ScreenState::*field, bool value) {
    if (state_.*field == value)
        return;
    state_.*field = value;
    sendState();
}

void AgentHub::showPicture(const capture::DecodedPicture& picture) {
    std::shared_ptr<Agent> agent;
    {
        std::lock_guard lock(agentMutex_);
        agent = agent_;
    }
    if (!agent || picture.width <= 0 || picture.height <= 0)
        return;
    // The planes travel in a sealed-size memfd of their own: the agent maps it read-only and
    // the next picture never writes into one the agent may still be reading.
    agentwire::Picture header;
    header.width = picture.width;
    header.height = picture.height;
    std::uint64_t size = 0;
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? picture.height : (picture.height + 1) / 2;
        header.strides[plane] = picture.strides[plane];
        header.offsets[plane] = static_cast<std::uint32_t>(size);
        size += static_cast<std::uint64_t>(picture.strides[plane]) * rows;
    }
    header.bytes = size;
    runtime::UniqueFd memory(::memfd_create("kalvora-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!memory.valid() || ::ftruncate(memory.get(), static_cast<off_t>(size)) != 0)
        return;
    void* mapped = ::mmap(nullptr, size, PROT_WRITE, MAP_SHARED, memory.get(), 0);
    if (mapped == MAP_FAILED)
        return;
    auto* bytes = static_cast<std::uint8_t*>(mapped);
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? picture.height : (picture.height + 1) / 2;
        std::memcpy(bytes + header.offsets[plane], picture.planes[plane],
                    static_cast<std::size_t>(picture.strides[plane]) * rows);
    }
    ::munmap(mapped, size);
    ::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    // A full socket drops the picture: the next one replaces it anyway.
    SeqPacket::send(agent->socket.get(), agentwire::encode(header), memory.get());
}

}  // namespace kalvora::student

namespace kalvora::student {

void AgentHub::setWatched(bool watched) {
    changeState(&agentwire::ScreenState::watched, watched);
}

void AgentHub::setShownToClass(bool shown) {
    changeState(&agentwire::ScreenState::shownToClass, shown);
}

void AgentHub::setOutputs(Frames frames, Changed changed) {
    frames_ = std::move(frames);
    watchChanged_ = std::move(changed);
}

void AgentHub::watch(const protocol::ScreenWatchRequest& request) {
    watchRequest_ = request;
    if (agent_)
        send(agentwire::Watch{request});
}

void AgentHub::inject(const std::vector<protocol::InputEvent>& events) {
    if (agent_ && watchRequest_.mode == protocol::WatchMode::view && !state_.locked)
        send(agentwire::Input{events});
}

protocol::StudentState::Screen AgentHub::state() const {
    return agent_ ? watchState_ : protocol::StudentState::Screen::noDesktop;
}

void AgentHub::setWatchState(protocol::StudentState::Screen screen) {
    if (watchState_ == screen)
        return;
    watchState_ = screen;
    if (watchChanged_)
        watchChanged_();
}

void AgentHub::forwardFrame(const agentwire::ScreenFrame& frame, const runtime::UniqueFd& fd) {
    // The agent is the student's own process: only what the teacher asked for is passed on, and
    // only from regular memory (a pipe or socket could block the service on its read).
    if (watchRequest_.mode == protocol::WatchMode::off || !frames_ || !fd.valid() ||
        frame.bytes <= protocol::StudentScreenPacket::headerSize ||
        frame.bytes > protocol::StudentScreenPacket::maxBytes(watchRequest_.mode))
        return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) < frame.bytes)
        return;
    runtime::Bytes bytes(frame.bytes);
    if (::pread(fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        return;
    if (!runtime::startsWith(bytes, protocol::StudentScreenPacket::magic))
        return;
    frames_(std::make_shared<const runtime::Bytes>(std::move(bytes)));
}

}  // namespace kalvora::student
