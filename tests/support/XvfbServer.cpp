/*
 * Starts a private Xvfb and drives it through one xcb connection. start finds the binary on PATH,
 * spawns it with -displayfd pointing at a pipe, reads back the display number, then connects and
 * records the root window. Every window, drawing, cursor and RandR helper sends its requests on
 * that connection and ends with sync, a round trip, so the change is on the server before the call
 * returns. Monitors are set through sendSetMonitor, which hands xcb a ready-made request body. The
 * destructor disconnects and then ends and reaps the process through kill, which may also have
 * been called earlier.
 */
#include "support/XvfbServer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/x11/XcbReply.hpp"

extern char** environ;

namespace kalvora::testing {

namespace {

template <typename T>
using Reply = platform::XcbReply<T>;
using platform::xcbReply;

// Walks PATH entry by entry and returns the first executable Xvfb, or an empty string. For
// "/opt/x:/usr/bin" it tries "/opt/x/Xvfb" and then "/usr/bin/Xvfb". An empty entry, as in "a::b"
// or a trailing colon, gives plain "Xvfb" with no parent, which the parent_path check skips. With
// PATH unset it searches /usr/bin and /bin.
std::string findXvfb() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t begin = 0;
    // "<=" lets the last entry run. When find returns npos, end becomes dirs.size(), and begin
    // then moves past it, which ends the loop.
    while (begin <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', begin), dirs.size());
        const std::filesystem::path candidate =
            std::filesystem::path(dirs.substr(begin, end - begin)) / "Xvfb";
        if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        begin = end + 1;
    }
    return {};
}

// Reads the display number Xvfb writes once it accepts connections.
std::string readDisplayNumber(int fd, std::chrono::milliseconds limit) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Collects bytes until a newline: Xvfb writes e.g. "99\n", which gives "99". An empty result
    // means the deadline passed or read reached end of file, which happens once Xvfb exits,
    // because the parent no longer holds the write end.
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {};
        pollfd p{fd, POLLIN, 0};
        // A poll that times out or is interrupted just loops again, and the deadline check above
        // then decides whether to give up.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[32];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return {};
        text.append(buffer, static_cast<std::size_t>(n));
    }
    text.resize(text.find('\n'));
    return text;
}

// libxcb 1.15 serialises RRSetMonitor wrongly (the connection then closes with "request too
// long"), so the request is written by hand: header, window, then the monitor info.
void sendSetMonitor(xcb_connection_t* connection, xcb_window_t root,
                    const xcb_randr_monitor_info_t& info,
                    const std::vector<xcb_randr_output_t>& outputs) {
    // The header takes the first four bytes, so the fixed part of the request lies where the
    // protocol expects it; xcb writes the opcode and length into it.
    struct {
        std::uint32_t header;  // filled in by xcb
        xcb_window_t window;
        xcb_randr_monitor_info_t info;
    } fixed{};
    fixed.window = root;
    fixed.info = info;
    // The count is taken from the same vector that parts[3] sends, so the count and the appended
    // output list always agree.
    fixed.info.nOutput = static_cast<std::uint16_t>(outputs.size());
    // xcb_send_request needs two spare iovec slots in front of the vector it is given, for its own
    // use. That is why parts[0] and parts[1] stay unset and parts + 2 is passed.
    iovec parts[4];
    parts[2].iov_base = &fixed;
    parts[2].iov_len = sizeof fixed;
    parts[3].iov_base = const_cast<xcb_randr_output_t*>(outputs.data());
    parts[3].iov_len = outputs.size() * sizeof(xcb_randr_output_t);
    // Two parts (the fixed body and the output list), the RandR extension, and isvoid 1 because
    // SetMonitor has no reply.
    static const xcb_protocol_request_t request = {2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    xcb_send_request(connection, 0, parts + 2, &request);
}

}  // namespace

std::variant<std::unique_ptr<XvfbServer>, std::string> XvfbServer::start(int width, int height) {
    const std::string program = findXvfb();
    if (program.empty())
        return std::string("Xvfb is not installed (package xvfb)");
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return std::string("pipe: ") + std::strerror(errno);
    // dup2 onto a number above both pipe ends yields a copy without the close-on-exec flag that
    // pipe2 set. Only that copy survives into Xvfb, and its number is the one -displayfd names.
    const int childFd = std::max(pipeFds[0], pipeFds[1]) + 1;
    const std::string childFdText = std::to_string(childFd);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // The unix socket stays (xcb connects through it); no TCP. -noreset keeps monitors and
    // windows when the last client leaves between two tests; -br gives a black root window
    // instead of the stipple, so uncovered screen has one known colour.
    std::vector<std::string> arguments = {program, "-displayfd", childFdText, "-screen",  "0",
                                          screen,  "-nolisten",  "tcp",       "-noreset", "-br"};
    std::vector<char*> argv;
    for (std::string& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Xvfb's output is discarded; only the display number on childFd is read.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], childFd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The object exists before the spawn, so any later error return destroys it, and its
    // destructor ends the Xvfb that was started.
    std::unique_ptr<XvfbServer> server(new XvfbServer());
    const int spawned =
        posix_spawn(&server->pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        // No child exists, so the destructor must not signal or wait for anything.
        server->pid_ = -1;
        return std::string("could not start Xvfb: ") + std::strerror(spawned);
    }
    // The parent closed its write end just above, so if Xvfb dies, read sees end of file at once
    // instead of waiting out the 20 seconds.
    const std::string number = readDisplayNumber(pipeFds[0], std::chrono::seconds(20));
    ::close(pipeFds[0]);
    if (number.empty())
        return std::string("Xvfb did not report a display number");
    server->displayName_ = ":" + number;
    server->width_ = width;
    server->height_ = height;
    // xcb_connect returns a connection object even on failure. Keeping it in connection_ lets the
    // destructor disconnect it.
    server->connection_ = xcb_connect(server->displayName_.c_str(), nullptr);
    if (xcb_connection_has_error(server->connection_) != 0)
        return std::string("could not connect to Xvfb on ") + server->displayName_;
    server->root_ = xcb_setup_roots_iterator(xcb_get_setup(server->connection_)).data->root;
    // Announces RandR 1.5 and waits for the answer, because the monitor requests used later belong
    // to that version. Only the round trip matters here, so the reply is freed unread.
    free(xcb_randr_query_version_reply(
        server->connection_, xcb_randr_query_version(server->connection_, 1, 5), nullptr));
    return server;
}

XvfbServer::~XvfbServer() {
    if (connection_ != nullptr)
        xcb_disconnect(connection_);
    kill();
}

// Sends SIGTERM and polls every 5 ms for up to 5 seconds. If Xvfb is still running, it sends
// SIGKILL and waits without a limit, so the process is always reaped.
void XvfbServer::kill() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // With pid_ at -1, a second call, such as the destructor's after a test's kill, returns at
    // once.
    pid_ = -1;
}

void XvfbServer::exportDisplay() const {
    ::setenv("DISPLAY", displayName_.c_str(), 1);
}

// The server handles one client's requests in order, so the GetInputFocus reply arrives only after
// every earlier request has run. Errors from those requests are not checked here.
void XvfbServer::sync() {
    free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

xcb_window_t XvfbServer::createWindow(int x, int y, int width, int height, std::uint32_t rgb,
                                      xcb_window_t parent) {
    const xcb_window_t window = xcb_generate_id(connection_);
    // The values follow the mask's bit order, background pixel before override-redirect. The
    // 0xRRGGBB value serves directly as the pixel on the 24-bit screen that start asks for.
    const std::uint32_t values[] = {rgb, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window,
                      parent == XCB_WINDOW_NONE ? root_ : parent, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(connection_, window);
    sync();
    return window;
}

void XvfbServer::fillRectangle(xcb_window_t window, int x, int y, int width, int height,
                               std::uint32_t rgb) {
    // Each call uses a fresh GC with the colour as its foreground. Freeing it right after the fill
    // is fine, because the server runs the fill first.
    const xcb_gcontext_t gc = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc, window, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t rectangle{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                    static_cast<std::uint16_t>(width),
                                    static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(connection_, window, gc, 1, &rectangle);
    xcb_free_gc(connection_, gc);
    sync();
}

void XvfbServer::moveWindow(xcb_window_t window, int x, int y) {
    const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    sync();
}

void XvfbServer::destroyWindow(xcb_window_t window) {
    xcb_destroy_window(connection_, window);
    sync();
}

xcb_atom_t XvfbServer::atom(const std::string& name) {
    auto interned = xcbReply(xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr));
    return interned ? interned->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

void XvfbServer::setWindowOwner(xcb_window_t window, const std::string& className,
                                std::uint32_t pid) {
    // WM_CLASS holds two NUL-terminated strings. For "app" the property is "app\0app\0", 8 bytes,
    // with both NULs counted in the length.
    const std::string wmClass = className + '\0' + className + '\0';  // instance, then class
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS,
                        XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(wmClass.size()),
                        wmClass.data());
    // Format 32 with a count of 1 stores the pid as a single CARDINAL. atom interns _NET_WM_PID if
    // it does not exist yet.
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"),
                        XCB_ATOM_CARDINAL, 32, 1, &pid);
    sync();
}

void XvfbServer::setSolidCursor(xcb_window_t window, std::uint32_t rgb, int size) {
    // A one-bit pixmap of size by size, filled with ones, serves as both source and mask, so every
    // pixel of the square shows the foreground colour.
    const xcb_pixmap_t shape = xcb_generate_id(connection_);
    xcb_create_pixmap(connection_, 1, shape, root_, static_cast<std::uint16_t>(size),
                      static_cast<std::uint16_t>(size));
    const xcb_gcontext_t gc = xcb_generate_id(connection_);
    const std::uint32_t one = 1;
    xcb_create_gc(connection_, gc, shape, XCB_GC_FOREGROUND, &one);
    const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(size),
                              static_cast<std::uint16_t>(size)};
    xcb_poly_fill_rectangle(connection_, shape, gc, 1, &all);
    const xcb_cursor_t cursor = xcb_generate_id(connection_);
    // Scales 8-bit channels to X's 16 bits: 0xff * 257 = 0xffff, 0x80 * 257 = 0x8080.
    const auto channel = [rgb](int shift) {
        return static_cast<std::uint16_t>(((rgb >> shift) & 0xff) * 257);
    };
    // The black background never shows, because the mask equals the source. The hot spot is 0,0.
    xcb_create_cursor(connection_, cursor, shape, shape, channel(16), channel(8), channel(0), 0, 0,
                      0, 0, 0);
    xcb_change_window_attributes(connection_, window, XCB_CW_CURSOR, &cursor);
    // Freeing these ids at once is enough, because the window's cursor attribute keeps the cursor
    // itself alive on the server.
    xcb_free_cursor(connection_, cursor);
    xcb_free_gc(connection_, gc);
    xcb_free_pixmap(connection_, shape);
    sync();
}

void XvfbServer::warpPointer(int x, int y) {
    // With no source window and the root as destination, x and y are absolute screen coordinates.
    xcb_warp_pointer(connection_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    sync();
}

std::uint32_t XvfbServer::outputId() {
    auto resources = xcbReply(xcb_randr_get_screen_resources_current_reply(
        connection_, xcb_randr_get_screen_resources_current(connection_, root_), nullptr));
    // Returns 0 when the request failed or the screen has no outputs; otherwise it returns the
    // first output. The current variant reads the resources without a new probe.
    if (!resources || xcb_randr_get_screen_resources_current_outputs_length(resources.get()) == 0)
        return 0;
    return xcb_randr_get_screen_resources_current_outputs(resources.get())[0];
}

void XvfbServer::setMonitor(const std::string& name, int x, int y, int width, int height,
                            bool onOutput, bool primary) {
    xcb_randr_monitor_info_t info{};
    // Intern with only_if_exists 0, so a new name gets an atom instead of None.
    info.name = atom(name);
    info.primary = primary ? 1 : 0;
    info.x = static_cast<std::int16_t>(x);
    info.y = static_cast<std::int16_t>(y);
    info.width = static_cast<std::uint16_t>(width);
    info.height = static_cast<std::uint16_t>(height);
    // Uses a fixed 4 pixels per millimetre: a 1920 by 1080 monitor reports 480 by 270 mm.
    info.width_in_millimeters = static_cast<std::uint32_t>(width / 4);
    info.height_in_millimeters = static_cast<std::uint32_t>(height / 4);
    std::vector<xcb_randr_output_t> outputs;
    if (onOutput)
        outputs.push_back(outputId());
    // The server refuses a name that exists; replacing under a server grab keeps other clients
    // from ever seeing the monitor missing.
    xcb_grab_server(connection_);
    xcb_randr_delete_monitor(connection_, root_, info.name);
    sendSetMonitor(connection_, root_, info, outputs);
    xcb_ungrab_server(connection_);
    sync();
}

void XvfbServer::deleteMonitor(const std::string& name) {
    xcb_randr_delete_monitor(connection_, root_, atom(name));
    sync();
}

void XvfbServer::resetMonitors() {
    // get_active 0 lists every monitor, not only the active ones.
    auto list = xcbReply(xcb_randr_get_monitors_reply(
        connection_, xcb_randr_get_monitors(connection_, root_, 0), nullptr));
    if (!list)
        return;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(list.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it))
        if (it.data->automatic == 0)
            xcb_randr_delete_monitor(connection_, root_, it.data->name);
    sync();
}

}  // namespace kalvora::testing
