#include "student/ServiceLink.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "capture/H264Decoder.hpp"
#include "platform/linux/SeqPacketSocket.hpp"
#include "protocol/ClassroomTools.hpp"

namespace kalvora::student {

namespace SeqPacket = platform::SeqPacket;

std::shared_ptr<ServiceLink> ServiceLink::create(Options options, std::filesystem::path socket) {
    return std::shared_ptr<ServiceLink>(new ServiceLink(std::move(options), std::move(socket)));
}

ServiceLink::ServiceLink(Options options, std::filesystem::path socket)
    : options_(std::move(options)), socket_(std::move(socket)) {}

ServiceLink::~ServiceLink() {
    stop();
}

bool ServiceLink::connected() const {
    std::lock_guard lock(mutex_);
    return fd_.valid();
}

bool ServiceLink::start() {
    if (options_.watcher) {
        std::weak_ptr<ServiceLink> weak = weak_from_this();
        options_.watcher->setOutputs(
            [weak](const runtime::SharedBytes& message) {
                if (auto self = weak.lock())
                    self->sendFrame(message);
            },
            [weak] {
                if (auto self = weak.lock(); self && self->options_.watcher)
                    self->sendToService(agentwire::WatchState{self->options_.watcher->state()});
            });
    }
    const bool ok = dial();
    if (!ok)
        lost();
    return ok;
}

void ServiceLink::stop() {
    stopped_ = true;
    retryTimer_.cancel();
    std::thread reader;
    {
        std::lock_guard lock(mutex_);
        if (stopEvent_.valid()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stopEvent_.get(), &one, sizeof(one));
        }
        reader = std::move(reader_);
    }
    if (reader.joinable())
        reader.join();
    std::lock_guard lock(mutex_);
    fd_.reset();
    stopEvent_.reset();
}

bool ServiceLink::dial() {
    runtime::UniqueFd fd = SeqPacket::connect(socket_);
    if (!fd.valid())
        return false;
    runtime::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    if (!stop.valid())
        return false;
    if (SeqPacket::send(fd.get(), agentwire::encode(agentwire::AgentMessage(options_.hello))) !=
        SeqPacket::SendResult::sent)
        return false;
    everSpoke_ = false;
    std::lock_guard lock(mutex_);
    const int socket = fd.get();
    const int stopFd = stop.get();
    fd_ = std::move(fd);
    stopEvent_ = std::move(stop);
    std::weak_ptr<ServiceLink> weak = weak_from_this();
    reader_ = std::thread([weak, socket, stopFd] {
        if (auto self = weak.lock())
            self->readLoop(socket, stopFd);
    });
    return true;
}

void ServiceLink::readLoop(int socket, int stopFd) {
    std::weak_ptr<ServiceLink> weak = weak_from_this();
    for (;;) {
        pollfd fds[2] = {{socket, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            return;  // stop(): the owner cleans up
        auto packet = SeqPacket::receive(socket, agentwire::maxPacketBytes);
        if (packet.kind == SeqPacket::Received::Kind::none)
            continue;
        if (packet.kind != SeqPacket::Received::Kind::packet)
            break;
        const auto message = agentwire::decodeServiceMessage(packet.bytes);
        if (!message) {
            if (options_.log)
                options_.log("學生端服務送來無法辨識的訊息，已略過");
            continue;
        }
        if (const auto* picture = std::get_if<agentwire::Picture>(&*message)) {
            // The pixels come in the memfd; anything else (or one smaller than said) is dropped.
            struct stat st {};
            if (!packet.fd.valid() || ::fstat(packet.fd.get(), &st) != 0 ||
                static_cast<std::uint64_t>(st.st_size) < picture->bytes)
                continue;
            void* mapped =
                ::mmap(nullptr, picture->bytes, PROT_READ, MAP_SHARED, packet.fd.get(), 0);
            if (mapped == MAP_FAILED)
                continue;
            const auto* bytes = static_cast<const std::uint8_t*>(mapped);
            capture::DecodedPicture decoded;
            decoded.width = picture->width;
            decoded.height = picture->height;
            for (int i = 0; i < 3; ++i) {
                decoded.planes[i] = bytes + picture->offsets[i];
                decoded.strides[i] = picture->strides[i];
            }
            options_.screen.showPicture(decoded);
            ::munmap(mapped, picture->bytes);
            continue;
        }
        options_.loop.post([weak, message = *message] {
            if (auto self = weak.lock(); self && !self->stopped_)
                self->handle(message);
        });
    }
    options_.loop.post([weak] {
        if (auto self = weak.lock())
            self->lost();
    });
}

void ServiceLink::handle(const agentwire::ServiceMessage& message) {
    everSpoke_ = true;
    goneSince_.reset();
    if (const auto* state = std::get_if<agentwire::ScreenState>(&message)) {
        apply(*state);
    } else if (const auto* ping = std::get_if<agentwire::Ping>(&message)) {
        // Answered from the main loop: a program that cannot run its loop cannot keep its screen
        // either, and must be replaced.
        sendToService(agentwire::Pong{ping->sequence});
    } else if (const auto* launch = std::get_if<agentwire::Launch>(&message)) {
        std::weak_ptr<ServiceLink> weak = weak_from_this();
        launcher_.post([weak, request = launch->request, id = launch->identifier,
                        web = launch->webAddress] {
            auto self = weak.lock();
            if (!self)
                return;
            // The service checked the address; the agent checks it again before a browser
            // sees it, as it would an address from anywhere else.
            const auto problem = web ? protocol::webAddressProblem(id) : std::nullopt;
            const auto& run = web ? self->options_.openUrl : self->options_.launch;
            const auto outcome =
                problem ? MachineControls::Outcome{false, "拒絕開啟網址：" + *problem}
                : run   ? run(id)
                        : MachineControls::Outcome{
                            false, web ? "此學生端無法開啟網頁" : "此學生端無法開啟應用程式"};
            self->options_.loop.post([weak, request, outcome] {
                if (auto alive = weak.lock())
                    alive->sendToService(agentwire::Launched{request, outcome.ok, outcome.text});
            });
        });
    } else if (const auto* notice = std::get_if<agentwire::Notice>(&message)) {
        // Checked again: whatever the service sends, the screen shows plain text only.
        if (!protocol::messageProblem(notice->text))
            options_.screen.showMessage(notice->from, notice->text);
        else if (options_.log)
            options_.log("拒絕顯示老師的訊息：內容不是純文字");
    } else if (const auto* input = std::get_if<agentwire::Input>(&message)) {
        // The lock window has the keyboard: nothing is injected while it is shown.
        if (options_.watcher && !shown_.locked)
            options_.watcher->inject(input->events);
    } else if (const auto* watch = std::get_if<agentwire::Watch>(&message)) {
        if (options_.watcher)
            options_.watcher->watch(watch->request);
    } else if (const auto* answer = std::get_if<agentwire::UnlockAnswer>(&message)) {
        if (auto done = std::move(pendingUnlock_)) {
            pendingUnlock_ = nullptr;
            done(answer->unlocked, answer->text);
        }
    }
}

void ServiceLink::apply(const agentwire::ScreenState& state) {
    auto& screen = options_.screen;
    if (state.locked && (state.lockEndsAt != shown_.lockEndsAt || !shown_.locked))
        screen.setLockEnds(state.lockEndsAt ? std::optional<double>(state.lockEndsAt)
                                            : std::nullopt);
    if (state.locked && (!shown_.locked || state.lockText != shown_.lockText ||
                         state.lockEndsAt != shown_.lockEndsAt))
        screen.showLock(state.lockText);
    else if (!state.locked && shown_.locked)
        screen.hideLock();
    if (state.viewerOpen && !shown_.viewerOpen)
        screen.openViewer();
    else if (!state.viewerOpen && shown_.viewerOpen)
        screen.closeViewer();
    if (state.viewerOpen && (state.viewerStatus != shown_.viewerStatus || !shown_.viewerOpen))
        screen.setViewerStatus(state.viewerStatus);
    if (state.teacherConnected != shown_.teacherConnected ||
        state.teacherDetail != shown_.teacherDetail)
        screen.setTeacherConnected(state.teacherConnected, state.teacherDetail);
    if (state.watched != shown_.watched)
        screen.setWatched(state.watched);
    if (state.shownToClass != shown_.shownToClass)
        screen.setShownToClass(state.shownToClass);
    shown_ = state;
}

void ServiceLink::lost() {
    if (stopped_)
        return;
    std::thread reader;
    {
        std::lock_guard lock(mutex_);
        reader = std::move(reader_);
    }
    const bool hadConnection = reader.joinable();
    if (hadConnection)
        reader.join();
    {
        std::lock_guard lock(mutex_);
        fd_.reset();
        stopEvent_.reset();
    }
    // Nobody to send pictures to: the capture stops until a service asks again.
    if (options_.watcher)
        options_.watcher->watch({protocol::WatchMode::off, false});
    if (auto done = std::move(pendingUnlock_)) {
        pendingUnlock_ = nullptr;
        done(false, "學生端服務沒有回應");
    }
    if (hadConnection && !everSpoke_) {
        // Closed before a word: the service does not take this agent.
        if (options_.log)
            options_.log(
                "學生端服務拒絕了此學生端（它不是目前桌面工作階段的程式，或已有另一個學生端）");
        if (options_.refused)
            options_.refused();
        return;
    }
    // The screen stays as it is until the service is back (a service that restarts takes its
    // agents back, or refuses them, and then this one ends). A service gone for good (removed,
    // stopped by an administrator) does not leave a locked screen nobody can lift.
    const double now = options_.loop.now();
    if (!goneSince_)
        goneSince_ = now;
    if (now - *goneSince_ >= serviceGoneSeconds) {
        if (options_.log)
            options_.log("學生端服務已停止超過 " +
                         std::to_string(static_cast<int>(serviceGoneSeconds)) + " 秒，學生端結束");
        if (options_.refused)
            options_.refused();
        return;
    }
    std::weak_ptr<ServiceLink> weak = weak_from_this();
    retryTimer_ = options_.loop.postAfter(reconnectInterval, [weak] {
        auto self = weak.lock();
        if (self && !self->stopped_ && !self->dial())
            self->lost();
    });
}

void ServiceLink::sendFrame(const runtime::SharedBytes& message) {
    if (!message || message->empty())
        return;
    runtime::UniqueFd memory(::memfd_create("kalvora-screen", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!memory.valid() ||
        ::pwrite(memory.get(), message->data(), message->size(), 0) !=
            static_cast<ssize_t>(message->size()))
        return;
    ::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    std::lock_guard lock(mutex_);
    // A full socket drops the picture; the teacher's console asks for a keyframe at the gap.
    if (fd_.valid())
        SeqPacket::send(fd_.get(),
                        agentwire::encode(agentwire::AgentMessage(
                            agentwire::ScreenFrame{static_cast<std::uint64_t>(message->size())})),
                        memory.get());
}

void ServiceLink::sendToService(const agentwire::AgentMessage& message) {
    std::lock_guard lock(mutex_);
    if (fd_.valid())
        SeqPacket::send(fd_.get(), agentwire::encode(message));
}

StudentDesktopHooks ServiceLink::hooks() {
    std::weak_ptr<ServiceLink> weak = weak_from_this();
    StudentDesktopHooks hooks;
    // The service keeps this program running; quitting from the tray would only bring it back.
    hooks.quitAllowed = [](const std::string&) { return false; };
    hooks.adminPasswordSet = [weak] {
        auto self = weak.lock();
        return self && self->shown_.adminPasswordSet;
    };
    hooks.emergencyUnlock = [weak](const std::string& password,
                                   std::function<void(bool, const std::string&)> answer) {
        auto self = weak.lock();
        if (!self || !self->connected()) {
            answer(false, "學生端服務沒有回應");
            return;
        }
        if (self->pendingUnlock_) {
            answer(false, "正在確認上一次輸入的密碼");
            return;
        }
        self->pendingUnlock_ = std::move(answer);
        self->sendToService(agentwire::UnlockRequest{password});
    };
    return hooks;
}

}  // namespace kalvora::student
