#include "platform/x11/X11Gamma.hpp"

#include <xcb/randr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "platform/x11/X11Connection.hpp"
#include "platform/x11/XcbReply.hpp"

namespace kalvora::platform {

namespace {

struct Crtcs {
    std::unique_ptr<X11Connection> connection;
    std::vector<xcb_randr_crtc_t> ids;
};

std::variant<Crtcs, std::string> openCrtcs(const std::string& displayName) {
    auto opened = X11Connection::open(displayName);
    if (auto* error = std::get_if<CaptureError>(&opened))
        return error->description;
    Crtcs result{std::move(std::get<0>(opened)), {}};
    xcb_connection_t* c = result.connection->get();
    auto resources = xcbReply(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, result.connection->root()), nullptr));
    if (!resources)
        return std::string("X 顯示伺服器 " + displayName + " 沒有回報 RandR 資源");
    const xcb_randr_crtc_t* ids = xcb_randr_get_screen_resources_current_crtcs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
    result.ids.assign(ids, ids + count);
    return result;
}

}  // namespace

std::optional<std::string> X11Gamma::setBrightness(const std::string& displayName,
                                                   double fraction) {
    if (!std::isfinite(fraction))
        return std::string("亮度值無效");
    fraction = std::clamp(fraction, 0.0, 1.0);
    auto opened = openCrtcs(displayName);
    if (auto* error = std::get_if<std::string>(&opened))
        return *error;
    auto& crtcs = std::get<Crtcs>(opened);
    xcb_connection_t* c = crtcs.connection->get();
    int applied = 0;
    for (const xcb_randr_crtc_t crtc : crtcs.ids) {
        auto size = xcbReply(xcb_randr_get_crtc_gamma_size_reply(
            c, xcb_randr_get_crtc_gamma_size(c, crtc), nullptr));
        if (!size || size->size < 2)
            continue;
        // A straight line from black to `fraction` of full intensity, the same on every channel.
        std::vector<std::uint16_t> ramp(size->size);
        for (std::size_t i = 0; i < ramp.size(); ++i) {
            const double level = static_cast<double>(i) / static_cast<double>(ramp.size() - 1);
            ramp[i] = static_cast<std::uint16_t>(std::lround(level * fraction * 65535.0));
        }
        xcb_generic_error_t* error =
            xcb_request_check(c, xcb_randr_set_crtc_gamma_checked(c, crtc, size->size, ramp.data(),
                                                                  ramp.data(), ramp.data()));
        if (error != nullptr) {
            std::free(error);
            continue;
        }
        ++applied;
    }
    if (applied == 0)
        return std::string("X 顯示伺服器 " + displayName + " 沒有可調整色階的螢幕");
    return std::nullopt;
}

std::variant<std::vector<double>, std::string> X11Gamma::brightness(
    const std::string& displayName) {
    auto opened = openCrtcs(displayName);
    if (auto* error = std::get_if<std::string>(&opened))
        return *error;
    auto& crtcs = std::get<Crtcs>(opened);
    xcb_connection_t* c = crtcs.connection->get();
    std::vector<double> scales;
    for (const xcb_randr_crtc_t crtc : crtcs.ids) {
        auto gamma =
            xcbReply(xcb_randr_get_crtc_gamma_reply(c, xcb_randr_get_crtc_gamma(c, crtc), nullptr));
        if (!gamma || gamma->size == 0)
            continue;
        const std::uint16_t* red = xcb_randr_get_crtc_gamma_red(gamma.get());
        scales.push_back(static_cast<double>(red[gamma->size - 1]) / 65535.0);
    }
    if (scales.empty())
        return std::string("X 顯示伺服器 " + displayName + " 沒有可讀取色階的螢幕");
    return scales;
}

}  // namespace kalvora::platform
