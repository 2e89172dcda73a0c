#include "platform/x11/X11WindowExclusion.hpp"

#include <xcb/composite.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "platform/x11/XcbReply.hpp"

namespace kalvora::platform {

namespace {

template <typename T>
using Reply = XcbReply<T>;

X11Rect intersection(const X11Rect& a, const X11Rect& b) {
    const int left = std::max(a.x, b.x);
    const int top = std::max(a.y, b.y);
    const int right = std::min(a.x + a.width, b.x + b.width);
    const int bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top)
        return {};
    return X11Rect{left, top, right - left, bottom - top};
}

// `from` without `hole`: up to four rectangles (the bands above, below, left and right of it).
void subtract(const X11Rect& from, const X11Rect& hole, std::vector<X11Rect>& out) {
    const X11Rect overlap = intersection(from, hole);
    if (overlap.empty()) {
        out.push_back(from);
        return;
    }
    const auto add = [&out](X11Rect r) {
        if (!r.empty())
            out.push_back(r);
    };
    add({from.x, from.y, from.width, overlap.y - from.y});
    add({from.x, overlap.y + overlap.height, from.width,
         from.y + from.height - overlap.y - overlap.height});
    add({from.x, overlap.y, overlap.x - from.x, overlap.height});
    add({overlap.x + overlap.width, overlap.y, from.x + from.width - overlap.x - overlap.width,
         overlap.height});
}

void fillBlack(std::uint8_t* bgrx, const X11Rect& area, const X11Rect& part) {
    for (int y = part.y; y < part.y + part.height; ++y)
        std::memset(
            bgrx + (static_cast<std::ptrdiff_t>(y - area.y) * area.width + (part.x - area.x)) * 4,
            0, static_cast<std::size_t>(part.width) * 4);
}

}  // namespace

X11WindowExclusion::X11WindowExclusion(X11Connection& connection) : connection_(connection) {
    const xcb_query_extension_reply_t* composite =
        xcb_get_extension_data(connection_.get(), &xcb_composite_id);
    if (composite == nullptr || composite->present == 0)
        return;
    auto version = xcbReply(xcb_composite_query_version_reply(
        connection_.get(), xcb_composite_query_version(connection_.get(), 0, 4), nullptr));
    // NameWindowPixmap came with 0.2.
    available_ = version && (version->major_version > 0 || version->minor_version >= 2);
}

X11WindowExclusion::~X11WindowExclusion() {
    redirect(false);
}

void X11WindowExclusion::setExcluded(const std::vector<std::uint32_t>& windows) {
    excluded_ = windows;
    topLevels_.clear();
}

void X11WindowExclusion::redirect(bool on) {
    if (redirected_ == on || connection_.broken())
        return;
    // Automatic redirection: the server keeps drawing the screen itself, and a compositing
    // manager's own (manual) redirection is left alone.
    if (on)
        xcb_composite_redirect_subwindows(connection_.get(), connection_.root(),
                                          XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    else
        xcb_composite_unredirect_subwindows(connection_.get(), connection_.root(),
                                            XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(connection_.get());
    redirected_ = on;
}

xcb_window_t X11WindowExclusion::topLevelOf(xcb_window_t window) {
    if (auto known = topLevels_.find(window); known != topLevels_.end())
        return known->second;
    xcb_window_t current = window;
    // A window manager nests clients a few levels deep at most; the bound keeps a broken tree
    // finite.
    for (int depth = 0; depth < 16; ++depth) {
        auto tree = xcbReply(xcb_query_tree_reply(
            connection_.get(), xcb_query_tree(connection_.get(), current), nullptr));
        if (!tree)
            return XCB_WINDOW_NONE;
        if (tree->parent == connection_.root() || tree->parent == XCB_WINDOW_NONE) {
            if (tree->parent == XCB_WINDOW_NONE)
                return XCB_WINDOW_NONE;  // the root itself
            topLevels_[window] = current;
            return current;
        }
        current = tree->parent;
    }
    return XCB_WINDOW_NONE;
}

void X11WindowExclusion::paint(std::uint8_t* bgrx, const X11Rect& area) {
    if (excluded_.empty() || !available_)
        return;
    xcb_connection_t* c = connection_.get();
    std::set<xcb_window_t> excludedTop;
    for (std::uint32_t id : excluded_)
        if (const xcb_window_t top = topLevelOf(id); top != XCB_WINDOW_NONE)
            excludedTop.insert(top);

    // The usual case first: no excluded window is visible here, and a few requests tell.
    const auto place = [c](xcb_get_window_attributes_cookie_t attributesCookie,
                           xcb_get_geometry_cookie_t geometryCookie) -> std::optional<X11Rect> {
        auto attributes = xcbReply(xcb_get_window_attributes_reply(c, attributesCookie, nullptr));
        auto geometry = xcbReply(xcb_get_geometry_reply(c, geometryCookie, nullptr));
        if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            return std::nullopt;
        return X11Rect{geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                       geometry->height + 2 * geometry->border_width};
    };
    bool anyVisible = false;
    {
        std::vector<std::pair<xcb_get_window_attributes_cookie_t, xcb_get_geometry_cookie_t>>
            cookies;
        for (xcb_window_t top : excludedTop)
            cookies.emplace_back(xcb_get_window_attributes(c, top), xcb_get_geometry(c, top));
        for (const auto& [attributes, geometry] : cookies) {
            const auto rect = place(attributes, geometry);
            if (rect && rect->intersects(area))
                anyVisible = true;
        }
    }
    if (!anyVisible) {
        redirect(false);
        return;
    }
    redirect(true);

    auto tree = xcbReply(xcb_query_tree_reply(c, xcb_query_tree(c, connection_.root()), nullptr));
    if (!tree)
        return;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<std::pair<xcb_get_window_attributes_cookie_t, xcb_get_geometry_cookie_t>> cookies;
    cookies.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        cookies.emplace_back(xcb_get_window_attributes(c, children[i]),
                             xcb_get_geometry(c, children[i]));
    std::vector<Placed> stack;  // bottom to top, visible ones only
    for (int i = 0; i < count; ++i) {
        const auto& [attributes, geometry] = cookies[static_cast<std::size_t>(i)];
        if (auto rect = place(attributes, geometry))
            stack.push_back(Placed{children[i], *rect, excludedTop.count(children[i]) > 0});
    }

    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (!stack[i].excluded)
            continue;
        // What of it shows: its rectangle in the area, minus the windows stacked above it.
        std::vector<X11Rect> region;
        if (X11Rect inside = intersection(stack[i].rect, area); !inside.empty())
            region.push_back(inside);
        for (std::size_t above = i + 1; above < stack.size() && !region.empty(); ++above) {
            if (stack[above].excluded)
                continue;
            std::vector<X11Rect> rest;
            for (const X11Rect& part : region)
                subtract(part, stack[above].rect, rest);
            region = std::move(rest);
        }
        for (const X11Rect& part : region) {
            fillBlack(bgrx, area, part);
            for (std::size_t below = 0; below < i; ++below) {
                if (stack[below].excluded)
                    continue;
                if (X11Rect overlap = intersection(part, stack[below].rect); !overlap.empty())
                    copyFrom(stack[below], overlap, bgrx, area);
            }
        }
    }
}

void X11WindowExclusion::copyFrom(const Placed& below, const X11Rect& part, std::uint8_t* bgrx,
                                  const X11Rect& area) {
    xcb_connection_t* c = connection_.get();
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_composite_name_window_pixmap(c, below.window, pixmap);
    xcb_generic_error_t* error = nullptr;
    auto image = xcbReply(xcb_get_image_reply(
        c,
        xcb_get_image(
            c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, static_cast<std::int16_t>(part.x - below.rect.x),
            static_cast<std::int16_t>(part.y - below.rect.y),
            static_cast<std::uint16_t>(part.width), static_cast<std::uint16_t>(part.height), ~0u),
        &error));
    xcb_free_pixmap(c, pixmap);
    std::free(error);
    // Not redirected yet, gone meanwhile, or a depth without 32-bit pixels: it stays black.
    if (!image || (image->depth != 24 && image->depth != 32))
        return;
    const std::size_t rowBytes = static_cast<std::size_t>(part.width) * 4;
    if (static_cast<std::size_t>(xcb_get_image_data_length(image.get())) <
        rowBytes * static_cast<std::size_t>(part.height))
        return;
    const std::uint8_t* source = xcb_get_image_data(image.get());
    for (int row = 0; row < part.height; ++row)
        std::memcpy(bgrx + (static_cast<std::ptrdiff_t>(part.y - area.y + row) * area.width +
                            (part.x - area.x)) *
                               4,
                    source + static_cast<std::size_t>(row) * rowBytes, rowBytes);
}

}  // namespace kalvora::platform
