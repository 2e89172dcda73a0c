/*
 * Wraps one xcb connection to an X server. open() connects, picks the screen the display name
 * selects, and requires RandR 1.5, MIT-SHM, XFixes 2 and DAMAGE before handing the connection out.
 * monitors() lists active RandR monitors as CaptureDisplay entries, primary first and then by
 * position, and rootSize() reads the root window's size. content() adds the viewable top-level
 * windows and the applications they belong to, and rectOf() clips a monitor to the root. The
 * queries return nullopt when a reply is missing, which the capture loop treats as a lost
 * connection.
 */
#include "platform/x11/X11Connection.hpp"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "platform/x11/XcbReply.hpp"

namespace kalvora::platform {

namespace {

template <typename T>
using Reply = XcbReply<T>;

// How many levels below a top-level frame a window manager may tuck the client window.
constexpr int clientSearchDepth = 3;

}  // namespace

// An empty name is refused before xcb_connect is called.
std::variant<std::unique_ptr<X11Connection>, CaptureError> X11Connection::open(
    const std::string& displayName) {
    if (displayName.empty())
        return CaptureError{"無法連線到 X 顯示伺服器（DISPLAY 未設定）"};
    int screenNumber = 0;
    // xcb_connect fills screenNumber from the display name, e.g. ":0.1" gives 1.
    xcb_connection_t* connection = xcb_connect(displayName.c_str(), &screenNumber);
    // xcb_connect returns a connection object even when it fails, and that object must still be
    // disconnected.
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return CaptureError{"無法連線到 X 顯示伺服器 " + displayName + "（連線失敗）"};
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Steps to screen number screenNumber; rem reaching 0 means the server has fewer screens than
    // that.
    for (int i = 0; i < screenNumber && it.rem > 0; ++i)
        xcb_screen_next(&it);
    if (it.rem == 0) {
        xcb_disconnect(connection);
        return CaptureError{"X 顯示伺服器 " + displayName + " 沒有這個螢幕"};
    }
    // From here the unique_ptr owns the connection, so returning the extension error disconnects
    // it through the destructor.
    std::unique_ptr<X11Connection> result(new X11Connection(connection, it.data, displayName));
    if (auto error = result->checkExtensions())
        return *error;
    return result;
}

X11Connection::X11Connection(xcb_connection_t* connection, xcb_screen_t* screen,
                             std::string displayName)
    : connection_(connection), screen_(screen), displayName_(std::move(displayName)) {}

X11Connection::~X11Connection() {
    xcb_disconnect(connection_);
}

std::optional<CaptureError> X11Connection::checkExtensions() {
    const auto missing = [this](const char* name) {
        return CaptureError{"X 顯示伺服器 " + displayName_ + " 缺少 " + name +
                            " 延伸功能，無法擷取螢幕"};
    };
    // Ask for all of them at once: one round trip instead of four.
    xcb_prefetch_extension_data(connection_, &xcb_randr_id);
    xcb_prefetch_extension_data(connection_, &xcb_shm_id);
    xcb_prefetch_extension_data(connection_, &xcb_xfixes_id);
    xcb_prefetch_extension_data(connection_, &xcb_damage_id);
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection_, &xcb_randr_id);
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection_, &xcb_shm_id);
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection_, &xcb_xfixes_id);
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(connection_, &xcb_damage_id);
    // A missing reply is reported the same way as an absent extension.
    if (randr == nullptr || randr->present == 0)
        return missing("RandR");
    if (shm == nullptr || shm->present == 0)
        return missing("MIT-SHM");
    if (xfixes == nullptr || xfixes->present == 0)
        return missing("XFixes");
    if (damage == nullptr || damage->present == 0)
        return missing("DAMAGE");
    // Base event codes; drainEvents() adds each event number to these to recognise the events.
    randrFirstEvent_ = randr->first_event;
    xfixesFirstEvent_ = xfixes->first_event;
    damageFirstEvent_ = damage->first_event;

    // The versions must be negotiated before the requests of those versions are used.
    auto randrCookie = xcb_randr_query_version(connection_, 1, 5);
    auto xfixesCookie = xcb_xfixes_query_version(connection_, 4, 0);
    auto damageCookie = xcb_damage_query_version(connection_, 1, 1);
    auto shmCookie = xcb_shm_query_version(connection_);
    auto randrVersion = xcbReply(xcb_randr_query_version_reply(connection_, randrCookie, nullptr));
    auto xfixesVersion = xcbReply(xcb_xfixes_query_version_reply(connection_, xfixesCookie, nullptr));
    auto damageVersion = xcbReply(xcb_damage_query_version_reply(connection_, damageCookie, nullptr));
    auto shmVersion = xcbReply(xcb_shm_query_version_reply(connection_, shmCookie, nullptr));
    // Any missing reply means the connection failed.
    if (!randrVersion || !xfixesVersion || !damageVersion || !shmVersion)
        return CaptureError{connectionLostText};
    // E.g. a server with RandR 1.4 fails, while 1.5, 1.6 and 2.0 pass.
    if (randrVersion->major_version < 1 ||
        (randrVersion->major_version == 1 && randrVersion->minor_version < 5))
        return CaptureError{"X 顯示伺服器 " + displayName_ +
                            " 的 RandR 版本過舊（需要 1.5 以上），無法列出顯示器"};
    // Only the XFixes major version is checked, so 2.x and above pass.
    if (xfixesVersion->major_version < 2)
        return missing("XFixes 2");
    return std::nullopt;
}

// The root's geometry takes one round trip; X sends its width and height as unsigned 16-bit
// values, which become ints here.
std::optional<std::pair<int, int>> X11Connection::rootSize() {
    auto geometry =
        xcbReply(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, root()), nullptr));
    if (!geometry)
        return std::nullopt;
    return std::make_pair(static_cast<int>(geometry->width), static_cast<int>(geometry->height));
}

// The 1 asks for active monitors only. A monitor's ID is its first output, or, for a monitor with
// no outputs, its name atom with nameAtomIdBit set.
std::optional<std::vector<CaptureDisplay>> X11Connection::monitors() {
    auto list = xcbReply(xcb_randr_get_monitors_reply(
        connection_, xcb_randr_get_monitors(connection_, root(), 1), nullptr));
    if (!list)
        return std::nullopt;
    std::vector<CaptureDisplay> displays;
    // Name requests are sent during the first loop and their replies read in the second: one round
    // trip for all names instead of one per monitor.
    std::vector<xcb_get_atom_name_cookie_t> names;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(list.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* info = it.data;
        CaptureDisplay display;
        if (xcb_randr_monitor_info_outputs_length(info) > 0)
            display.id = xcb_randr_monitor_info_outputs(info)[0];
        else
            display.id = nameAtomIdBit | info->name;
        display.x = info->x;
        display.y = info->y;
        display.width = info->width;
        display.height = info->height;
        display.isPrimary = info->primary != 0;
        displays.push_back(display);
        names.push_back(xcb_get_atom_name(connection_, info->name));
    }
    for (std::size_t i = 0; i < displays.size(); ++i) {
        auto name = xcbReply(xcb_get_atom_name_reply(connection_, names[i], nullptr));
        // A missing name reply leaves the display's name empty.
        if (name)
            displays[i].name.assign(
                xcb_get_atom_name_name(name.get()),
                static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
    }
    // Primary first, then by x, then by y. E.g. a non-primary monitor at x=0 and a primary one at
    // x=1920 list the primary first; ties keep the server's order.
    std::stable_sort(displays.begin(), displays.end(),
                     [](const CaptureDisplay& a, const CaptureDisplay& b) {
                         if (a.isPrimary != b.isPrimary)
                             return a.isPrimary;
                         if (a.x != b.x)
                             return a.x < b.x;
                         return a.y < b.y;
                     });
    return displays;
}

std::optional<ShareableContent> X11Connection::content() {
    auto display = monitors();
    if (!display)
        return std::nullopt;
    ShareableContent content;
    content.displays = std::move(*display);

    // only_if_exists is 0, so an atom that does not exist yet is created.
    const auto intern = [this](const char* name) {
        return xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    };
    auto wmStateCookie = intern("WM_STATE");
    auto pidCookie = intern("_NET_WM_PID");
    auto wmState = xcbReply(xcb_intern_atom_reply(connection_, wmStateCookie, nullptr));
    auto pidAtom = xcbReply(xcb_intern_atom_reply(connection_, pidCookie, nullptr));
    auto tree =
        xcbReply(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root()), nullptr));
    if (!wmState || !pidAtom || !tree)
        return std::nullopt;

    // A property read of length 0 returns only the property's type; type None means the window has
    // no WM_STATE, the mark a window manager puts on client windows.
    const auto hasWmState = [&](xcb_window_t window) {
        auto property = xcbReply(xcb_get_property_reply(
            connection_,
            xcb_get_property(connection_, 0, window, wmState->atom, XCB_ATOM_ANY, 0, 0), nullptr));
        return property && property->type != XCB_ATOM_NONE;
    };
    // The window the application made: the frame itself, or the one a window manager put inside it.
    const auto findClient = [&](auto& self, xcb_window_t window,
                                int depth) -> std::optional<xcb_window_t> {
        if (hasWmState(window))
            return window;
        if (depth == 0)
            return std::nullopt;
        auto children =
            xcbReply(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
        if (!children)
            return std::nullopt;
        const xcb_window_t* child = xcb_query_tree_children(children.get());
        for (int i = 0; i < xcb_query_tree_children_length(children.get()); ++i)
            if (auto found = self(self, child[i], depth - 1))
                return found;
        return std::nullopt;
    };

    // The root's direct children: the top-level windows, or the frames a window manager wrapped
    // around them.
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> attributeCookies;
    attributeCookies.reserve(static_cast<std::size_t>(count));
    // Every attribute request is sent before any reply is read.
    for (int i = 0; i < count; ++i)
        attributeCookies.push_back(xcb_get_window_attributes(connection_, children[i]));

    // Keyed by class name and process ID, so windows of one application share one entry, while one
    // class under two process IDs gives two entries.
    std::map<std::pair<std::string, std::int32_t>, std::size_t> applicationIndex;
    for (int i = 0; i < count; ++i) {
        auto attributes = xcbReply(xcb_get_window_attributes_reply(
            connection_, attributeCookies[static_cast<std::size_t>(i)], nullptr));
        // Only viewable top-level windows are listed; unmapped ones and those whose attributes
        // cannot be read are skipped.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        // Falls back to the top-level window itself when no client is found within the depth.
        const xcb_window_t window =
            findClient(findClient, children[i], clientSearchDepth).value_or(children[i]);

        // Reads up to 256 four-byte units (1024 bytes) of WM_CLASS.
        auto classCookie =
            xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
        auto pidPropertyCookie =
            xcb_get_property(connection_, 0, window, pidAtom->atom, XCB_ATOM_CARDINAL, 0, 1);
        auto wmClass = xcbReply(xcb_get_property_reply(connection_, classCookie, nullptr));
        auto pid = xcbReply(xcb_get_property_reply(connection_, pidPropertyCookie, nullptr));

        CaptureWindow captured;
        captured.id = window;
        // WM_CLASS is "instance\0class\0"; the class names the application.
        if (wmClass && wmClass->format == 8) {
            const char* bytes = static_cast<const char*>(xcb_get_property_value(wmClass.get()));
            const std::string both(
                bytes, static_cast<std::size_t>(xcb_get_property_value_length(wmClass.get())));
            const std::size_t split = both.find('\0');
            std::string className =
                split == std::string::npos ? std::string() : both.substr(split + 1);
            if (const std::size_t end = className.find('\0'); end != std::string::npos)
                className.resize(end);
            if (!className.empty()) {
                std::int32_t processId = 0;
                // The process ID stays 0 when _NET_WM_PID is missing or not a 32-bit value.
                if (pid && pid->format == 32 && xcb_get_property_value_length(pid.get()) >= 4) {
                    std::uint32_t value = 0;
                    std::memcpy(&value, xcb_get_property_value(pid.get()), sizeof value);
                    processId = static_cast<std::int32_t>(value);
                }
                auto key = std::make_pair(className, processId);
                auto [entry, added] =
                    applicationIndex.try_emplace(key, content.applications.size());
                if (added)
                    content.applications.push_back(CaptureApplication{className, processId});
                // Windows without a class name keep the default owner.
                captured.owner = entry->second;
            }
        }
        content.windows.push_back(captured);
    }
    // A request that failed along the way shows up as a broken connection, and the partial result
    // is then discarded.
    if (broken())
        return std::nullopt;
    return content;
}

// E.g. a monitor at x=-100, 1920 wide, on a 3840x1080 root gives left 0 and right 1820, so width
// 1820. A monitor wholly off the root gives a width or height of 0.
X11Rect rectOf(const CaptureDisplay& display, std::pair<int, int> rootSize) {
    const int left = std::max(display.x, 0);
    const int top = std::max(display.y, 0);
    const int right = std::min(display.x + display.width, rootSize.first);
    const int bottom = std::min(display.y + display.height, rootSize.second);
    return X11Rect{left, top, std::max(right - left, 0), std::max(bottom - top, 0)};
}

}  // namespace kalvora::platform
