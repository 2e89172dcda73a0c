/*
 * Wraps local AF_UNIX SOCK_SEQPACKET sockets. listen, accept and connect hand out owned
 * descriptors, and send and receive move one whole packet per call, with at most one descriptor
 * attached through SCM_RIGHTS. Failures come back as an invalid UniqueFd, an empty optional or a
 * result kind, never as an exception.
 */
#include "platform/linux/SeqPacketSocket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kalvora::platform::SeqPacket {

using runtime::UniqueFd;

namespace {

constexpr int socketFlags = SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK;

// Rejects an empty path and any path as long as sun_path or longer, so the name copied into the
// zeroed struct always keeps a terminating zero; with Linux's 108-byte sun_path, 107 characters
// fit and 108 fail with ENAMETOOLONG.
std::optional<sockaddr_un> address(const std::filesystem::path& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.empty() || text.size() >= sizeof(a.sun_path)) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    std::memcpy(a.sun_path, text.data(), text.size());
    return a;
}

}  // namespace

UniqueFd listen(const std::filesystem::path& path, mode_t mode) {
    const auto a = address(path);
    if (!a)
        return {};
    UniqueFd fd(::socket(AF_UNIX, socketFlags, 0));
    if (!fd.valid())
        return {};
    // Only a socket is replaced: anything else at the path is somebody's file.
    struct stat st {};
    // lstat does not follow links, so a symlink at the path counts as a non-socket and is refused
    // rather than followed.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            return {};
        }
        ::unlink(path.c_str());
    }
    // Bound with no access, opened up once it is ours: nobody connects in between.
    const mode_t old = ::umask(0777);
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*a), sizeof(*a));
    ::umask(old);
    if (bound != 0 || ::chmod(path.c_str(), mode) != 0 || ::listen(fd.get(), 16) != 0)
        return {};
    return fd;
}

UniqueFd accept(int listener) {
    // The peer's address is not asked for; callers identify the peer through peerCredentials. On
    // the non-blocking listener this returns invalid with EAGAIN once no connection waits.
    return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
}

UniqueFd connect(const std::filesystem::path& path) {
    const auto a = address(path);
    if (!a)
        return {};
    // This socket lacks SOCK_NONBLOCK, so connect waits on a full backlog instead of failing with
    // EAGAIN.
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*a), sizeof(*a)) != 0)
        return {};
    return fd;
}

std::pair<UniqueFd, UniqueFd> pair() {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, socketFlags, 0, fds) != 0)
        return {};
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::optional<PeerCredentials> peerCredentials(int socket) {
    ucred cred{};
    socklen_t size = sizeof(cred);
    // The size check keeps a short answer from being read as credentials.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof(cred))
        return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

SendResult send(int socket, std::string_view packet, int passFd) {
    iovec iov{const_cast<char*>(packet.data()), packet.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for exactly one descriptor; the control block is attached only when passFd is given, so
    // a plain packet carries no ancillary data.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (passFd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
    }
    for (;;) {
        // MSG_DONTWAIT keeps even a blocking socket, such as one from connect, from waiting;
        // MSG_NOSIGNAL turns a vanished peer into EPIPE, reported as closed, instead of SIGPIPE.
        if (::sendmsg(socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
            return SendResult::sent;
        if (errno == EINTR)
            continue;
        // ENOBUFS is grouped with EAGAIN as a full queue worth retrying; every other errno means
        // closed.
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS ? SendResult::full
                                                                           : SendResult::closed;
    }
}

Received receive(int socket, std::size_t maxBytes) {
    Received out;
    // One byte more than allowed: with maxBytes 64, up to 65 bytes are read, and a 65-byte result
    // shows the packet was too large.
    std::vector<char> buffer(maxBytes + 1);
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for four descriptors; a sender passing more sets MSG_CTRUNC, which is reported as
    // oversized.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = -1;
    do {
        n = ::recvmsg(socket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        out.kind =
            errno == EAGAIN || errno == EWOULDBLOCK ? Received::Kind::none : Received::Kind::closed;
        return out;
    }
    // Every descriptor that came is owned here, so none leaks whatever the packet was.
    std::vector<UniqueFd> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        // cmsg_len includes the header, so subtracting CMSG_LEN(0) leaves the payload: two
        // descriptors give 8 bytes, 8 / 4 = 2.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            fds.emplace_back(fd);
        }
    }
    if (n == 0) {
        out.kind = Received::Kind::closed;
        return out;
    }
    // Received holds a single descriptor, so two or more also count as oversized; all of them
    // close when fds leaves scope.
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || static_cast<std::size_t>(n) > maxBytes ||
        fds.size() > 1) {
        out.kind = Received::Kind::oversized;
        return out;
    }
    out.kind = Received::Kind::packet;
    out.bytes.assign(buffer.data(), static_cast<std::size_t>(n));
    if (!fds.empty())
        out.fd = std::move(fds.front());
    return out;
}

}  // namespace kalvora::platform::SeqPacket
