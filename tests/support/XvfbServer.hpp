#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace kalvora::testing {

// A private X server (Xvfb) for capture tests and benchmarks: its own display number (chosen by
// the server through -displayfd, so parallel runs never collide), no TCP listener, and a
// connection of its own for changing what the screen shows. The server lives as long as this
// object; the destructor ends and reaps it. Thread-safe where xcb is (every helper is a few
// requests and a round trip on the one connection).
class XvfbServer {
  public:
    // The server, or why there is none (Xvfb not installed, or it did not come up).
    static std::variant<std::unique_ptr<XvfbServer>, std::string> start(int width = 1920,
                                                                        int height = 1080);
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& displayName() const { return displayName_; }  // ":N"
    // Points this process's $DISPLAY at the server.
    void exportDisplay() const;
    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t root() const { return root_; }
    int width() const { return width_; }
    int height() const { return height_; }

    // Colours are 0xRRGGBB. Windows are override-redirect: no window manager runs here. With a
    // parent, the window is put inside it the way a window manager puts a client in its frame.
    xcb_window_t createWindow(int x, int y, int width, int height, std::uint32_t rgb,
                              xcb_window_t parent = XCB_WINDOW_NONE);
    void fillRectangle(xcb_window_t window, int x, int y, int width, int height, std::uint32_t rgb);
    void moveWindow(xcb_window_t window, int x, int y);
    void destroyWindow(xcb_window_t window);
    // What a client sets so that it is listed as an application: WM_CLASS and _NET_WM_PID.
    void setWindowOwner(xcb_window_t window, const std::string& className, std::uint32_t pid);
    // Over `window` the cursor becomes a solid square of `size` pixels with its hot spot at the
    // top left corner: easy to find in a captured picture.
    void setSolidCursor(xcb_window_t window, std::uint32_t rgb, int size);
    void warpPointer(int x, int y);

    // RandR 1.5 monitors. `onOutput` gives the monitor the server's only output (its id is then
    // the output id); otherwise it has none (its id is derived from the name). Setting a name
    // that exists replaces that monitor in one step.
    void setMonitor(const std::string& name, int x, int y, int width, int height, bool onOutput,
                    bool primary = false);
    void deleteMonitor(const std::string& name);
    // Only the server's own monitor (the whole screen) again.
    void resetMonitors();
    std::uint32_t outputId();

    // Waits until the server has carried out every request sent so far.
    void sync();
    // Ends the server at once (tests of a lost connection); the destructor then only reaps it.
    void kill();

  private:
    XvfbServer() = default;
    xcb_atom_t atom(const std::string& name);

    pid_t pid_ = -1;
    std::string displayName_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace kalvora::testing
