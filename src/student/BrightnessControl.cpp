/*
 * Carries out the teacher's brightness command: set() limits the requested fraction, picks a
 * backlight from sysfs with findBacklight(), and asks logind over the system bus to write a raw
 * value to it. If there is no device or logind does not answer with success, set() scales the X
 * gamma ramps on the configured display instead. The Result records which path worked, the applied
 * fraction and raw value, and a problem text for each path that failed; describe() turns these
 * into one log line. The object holds only the bus and its options, so every set() call scans
 * sysfs again.
 */
#include "student/BrightnessControl.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/dbus/DBusConnection.hpp"
#include "platform/x11/X11Gamma.hpp"

namespace kalvora::student {

namespace {

namespace fs = std::filesystem;
using platform::DBusConnection;

constexpr const char* logindName = "org.freedesktop.login1";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";

// Gives nullopt for a file that cannot be opened or is empty, and strips trailing spaces and
// carriage returns so that a sysfs value parses with strtoul and compares exactly.
std::optional<std::string> firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line))
        return std::nullopt;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// A lower rank is preferred by findBacklight; an unknown or missing type (an empty string) ranks
// 3, after raw.
int typeRank(const std::string& type) {
    if (type == "firmware")
        return 0;
    if (type == "platform")
        return 1;
    if (type == "raw")
        return 2;
    return 3;
}

// Rounds to the nearest whole percent: 0.404 gives "40%".
std::string percentText(double fraction) {
    return std::to_string(std::lround(fraction * 100.0)) + "%";
}

}  // namespace

// When no path worked, the text names the backlight problem and appends the gamma problem only if
// gamma was tried. On the gamma path, the backlight problem explains why the backlight was passed
// over.
std::string BrightnessControl::Result::describe() const {
    switch (path) {
        case Path::backlight:
            return "亮度已設為 " + percentText(fraction) + "（背光 " + device + "）";
        case Path::gamma:
            return "亮度已設為 " + percentText(fraction) + "（螢幕色階；背光：" + backlightProblem +
                   "）";
        case Path::none:
            break;
    }
    std::string text = "無法調整亮度：" + backlightProblem;
    if (!gammaProblem.empty())
        text += "；" + gammaProblem;
    return text;
}

BrightnessControl::BrightnessControl(std::shared_ptr<DBusConnection> systemBus, Options options)
    : bus_(std::move(systemBus)), options_(std::move(options)) {}

// NaN and infinities are refused because std::clamp would pass NaN straight through; 0.0 becomes
// 0.10 and 1.5 becomes 1.0.
std::optional<double> BrightnessControl::limited(double fraction) {
    if (!std::isfinite(fraction))
        return std::nullopt;
    return std::clamp(fraction, minimumFraction, 1.0);
}

std::optional<BrightnessControl::Backlight> BrightnessControl::findBacklight(const fs::path& root) {
    struct Candidate {
        int rank;
        Backlight backlight;
    };
    std::vector<Candidate> candidates;
    std::error_code ec;
    // An error opening or stepping through the directory ends the scan quietly, so a missing root
    // gives nullopt.
    for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const auto maximum = firstLine(it->path() / "max_brightness");
        if (!maximum)
            continue;
        char* end = nullptr;
        const unsigned long value = std::strtoul(maximum->c_str(), &end, 10);
        // The whole line must be a decimal number. Zero leaves no range to scale into, and a value
        // above UINT32_MAX would not fit in maxBrightness.
        if (end == maximum->c_str() || *end != '\0' || value == 0 || value > UINT32_MAX)
            continue;
        const int rank = typeRank(firstLine(it->path() / "type").value_or(""));
        candidates.push_back(
            {rank, {it->path().filename().string(), static_cast<std::uint32_t>(value)}});
    }
    if (candidates.empty())
        return std::nullopt;
    // Ties on rank are broken by device name, so the choice does not depend on the order in which
    // the directory lists its entries.
    return std::min_element(candidates.begin(), candidates.end(),
                            [](const Candidate& a, const Candidate& b) {
                                return std::tie(a.rank, a.backlight.device) <
                                       std::tie(b.rank, b.backlight.device);
                            })
        ->backlight;
}

BrightnessControl::Result BrightnessControl::set(double requested) {
    Result result;
    const auto fraction = limited(requested);
    if (!fraction) {
        result.backlightProblem = "亮度值無效";
        return result;
    }
    result.fraction = *fraction;

    if (const auto backlight = findBacklight(options_.backlightRoot)) {
        // At least 1: 0 turns many backlights off altogether.
        const auto value = static_cast<std::uint32_t>(std::max<long>(
            1, std::lround(*fraction * static_cast<double>(backlight->maxBrightness))));
        DBusConnection::MethodCall call;
        call.destination = logindName;
        call.path = options_.sessionPath;
        call.interface = sessionInterface;
        call.member = "SetBrightness";
        // The arguments are the subsystem, the device name and the raw value. With max_brightness
        // 255, a fraction of 0.4 gives lround(102.0) = 102; with a maximum of 7, the 10 % floor
        // gives lround(0.7) = 1.
        call.arguments = {std::string("backlight"), backlight->device, value};
        const auto error = bus_->callAndWait<std::string>(
            std::move(call), [](const DBusConnection::Reply& reply) -> std::optional<std::string> {
                return reply.ok() ? std::string() : reply.error;
            });
        // The reply handler maps success to an empty string and failure to the bus error. Only an
        // engaged, empty result counts as done; any other outcome, including no value at all,
        // falls through as a logind failure.
        if (error && error->empty()) {
            result.path = Result::Path::backlight;
            result.device = backlight->device;
            result.value = value;
            return result;
        }
        // A missing value reaches fromBusError as an empty error. The failure kind picks one of
        // the three messages, and the failure is kept for Result::detail().
        result.logindFailure = LogindFailure::fromBusError(error.value_or(""));
        result.backlightProblem =
            result.logindFailure->kind == LogindFailure::Kind::refused
                ? "系統的權限設定不允許調整背光 " + backlight->device
            : result.logindFailure->kind == LogindFailure::Kind::noLogind
                ? "找不到 logind，無法調整背光 " + backlight->device
                : "logind 未調整背光 " + backlight->device;
    } else {
        result.backlightProblem = "沒有背光裝置";
    }

    // Gamma is tried only after the backlight was absent or failed; with no X display the path
    // stays none.
    if (options_.x11Display.empty()) {
        result.gammaProblem = "沒有 X 顯示伺服器可調整色階";
        return result;
    }
    // setBrightness yields a problem text when it fails. On success, device and value stay empty
    // and zero, since no backlight was written.
    if (auto problem = platform::X11Gamma::setBrightness(options_.x11Display, *fraction)) {
        result.gammaProblem = *problem;
        return result;
    }
    result.path = Result::Path::gamma;
    return result;
}

}  // namespace kalvora::student
