// The Wi-Fi name: NetworkManager on a private bus with a stand-in service, the `iw` fallback
// with a stand-in program and interface list, and what a name may look like when shown.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/dbus/DBusConnection.hpp"
#include "platform/dbus/WiFiMonitor.hpp"
#include "support/FakeDesktopServices.hpp"
#include "support/PrivateBus.hpp"
#include "support/TempDir.hpp"

namespace kalvora::testing {
namespace {

using platform::DBusConnection;
using platform::WiFiMonitor;

// The expected name is that of the first line starting with "SSID:" after leading white space
// whose name, once trimmed, is neither empty nor "<redacted>"; otherwise there is none, as for
// "BSSID:".
TEST(WiFiMonitor, IwLinkOutputGivesTheFirstUsableSSIDLine) {
    struct Case {
        const char* what;
        std::string output;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"connected", "Connected to 00:11:22:33:44:55 (on wlan0)\n\tSSID: 教室-3F\n\tfreq: 2412\n",
         "教室-3F"},
        {"leading spaces and tabs", "   \t SSID: Library  \n", "Library"},
        {"spaces inside kept", "\tSSID: My Home Net\n", "My Home Net"},
        {"empty name skipped for a later line", "\tSSID: \n\tSSID: Second\n", "Second"},
        {"withheld name skipped", "\tSSID: <redacted>\n", std::nullopt},
        {"not connected", "Not connected.\n", std::nullopt},
        {"no trailing newline", "SSID: Last", "Last"},
        {"other key that ends in SSID", "\tBSSID: x\n", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    // `what` labels a failing case.
    for (const auto& c : cases) {
        EXPECT_EQ(WiFiMonitor::parseIwLinkOutput(c.output), c.name) << c.what;
    }
}

// From the cases: control characters such as newlines and escapes are dropped, an invalid UTF-8
// byte becomes the three-byte replacement character, white space is trimmed, and a name that ends
// up empty or is "<redacted>" gives nothing.
TEST(WiFiMonitor, ANameFromTheAirIsShownAsSafeText) {
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"plain", "Kalvora", "Kalvora"},
        {"Chinese", "圖書館 5G", "圖書館 5G"},
        {"trimmed", "  Lab \t", "Lab"},
        {"line breaks and escapes dropped", "Evil\n[kalvora] fake\x1b[31m",
         "Evil[kalvora] fake[31m"},
        {"invalid UTF-8 replaced", std::string("Caf\xe9", 4), "Caf\xEF\xBF\xBD"},
        {"withheld", "<redacted>", std::nullopt},
        {"blank", " \t ", std::nullopt},
        {"only controls", std::string("\0\x01", 2), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WiFiMonitor::displayName(c.bytes), c.name) << c.what;
    }
}

// A stand-in `iw` that prints `output` and records its arguments, and a /sys/class/net with a
// wireless and a wired interface.
struct FakeIw {
    // wlp2s0 has a `wireless` folder and eth0 has none, which is how the two are told apart; the
    // script appends its arguments as one line per call to `calls`, then prints `output`.
    explicit FakeIw(const std::string& output) {
        std::filesystem::create_directories(folder / "net" / "wlp2s0" / "wireless");
        std::filesystem::create_directories(folder / "net" / "eth0");
        writeFile(folder / "output", output);
        writeFile(program, "#!/bin/sh\necho \"$@\" >> '" + (folder / "calls").string() +
                               "'\ncat '" + (folder / "output").string() + "'\n");
        ::chmod(program.c_str(), 0755);
    }
    // One line for each time the script ran; reading it before any run depends on readFile's
    // handling of a missing file.
    std::string calls() const { return readFile(folder / "calls"); }
    TempDir folder;
    // Declared after `folder`, so `folder` is already made when this path is built from it.
    std::filesystem::path program = folder / "iw";
};

// With no system bus the name can come only from `iw`, and only wlp2s0 is asked, never eth0.
TEST(WiFiMonitor, WithoutNetworkManagerTheNameComesFromIwOnTheWirelessInterface) {
    FakeIw iw("Connected to 00:11:22:33:44:55 (on wlp2s0)\n\tSSID: 二年級教室\n");
    WiFiMonitor monitor(
        {.systemBus = nullptr, .sysClassNet = iw.folder / "net", .iwProgram = iw.program});
    ASSERT_TRUE(monitor.waitIdle());
    EXPECT_EQ(monitor.getCurrentSSID(), "二年級教室");
    EXPECT_EQ(iw.calls(), "dev wlp2s0 link\n") << "only the wireless interface is asked";
}

// Neither case gives a name, so the fallback text is expected.
TEST(WiFiMonitor, WithNeitherNetworkManagerNorANameFromIwTheNameIsWiFi) {
    FakeIw notConnected("Not connected.\n");
    const std::filesystem::path missingIw = "/nonexistent/iw";
    struct Case {
        const char* what;
        std::filesystem::path program;
    };
    for (const Case& c :
         {Case{"iw missing", missingIw}, Case{"iw not connected", notConnected.program}}) {
        // The bus address names a socket that does not exist, and the route file is missing, so
        // neither NetworkManager nor a wired default route can give a name.
        WiFiMonitor monitor(
            {.systemBus = DBusConnection::openAddress("unix:path=/nonexistent/kalvora-bus"),
             .sysClassNet = notConnected.folder / "net",
             .iwProgram = c.program,
             .procNetRoute = notConnected.folder / "no-routes"});
        ASSERT_TRUE(monitor.waitIdle());
        EXPECT_EQ(monitor.getCurrentSSID(), "Wi-Fi") << c.what;
    }
}

// On a cable the window names the wired interface of the default route, not "Wi-Fi"; a default
// route through the wireless card without a name found still reads "Wi-Fi".
TEST(WiFiMonitor, ATeacherOnACableSeesTheWiredInterface) {
    FakeIw notConnected("Not connected.\n");
    // Writes a /proc/net/route table with one route whose destination and mask are 00000000 (the
    // default route) through `iface`, and returns its path.
    const auto routes = [&](const std::string& iface) {
        writeFile(notConnected.folder / "route",
                  "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n" +
                      iface + "\t00000000\t0100FE0A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
        return notConnected.folder / "route";
    };
    // eth0 has no `wireless` folder, so it is named as wired; wlp2s0 is wireless and `iw` finds no
    // name, so it stays "Wi-Fi".
    for (const auto& [iface, name] : {std::pair<std::string, std::string>{"eth0", "有線網路（eth0）"},
                                      {"wlp2s0", "Wi-Fi"}}) {
        // A fresh monitor each round reads the route file just written for that interface.
        WiFiMonitor monitor({.systemBus = nullptr,
                             .sysClassNet = notConnected.folder / "net",
                             .iwProgram = notConnected.program,
                             .procNetRoute = routes(iface)});
        ASSERT_TRUE(monitor.waitIdle());
        EXPECT_EQ(monitor.getCurrentSSID(), name) << iface;
    }
}

// Runs each test against its own private bus and skips the test when that bus cannot be started.
class WiFiMonitorDBus : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = PrivateBus::start();
        if (auto* why = std::get_if<std::string>(&started))
            GTEST_SKIP() << "no private D-Bus: " << *why;
        bus = std::move(std::get<std::unique_ptr<PrivateBus>>(started));
    }

    // The names the monitor reported, waiting (bounded) until `expected` is among them.
    bool waitForReport(const std::string& expected) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                if (std::find(reports.begin(), reports.end(), expected) != reports.end())
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::unique_ptr<PrivateBus> bus;
    std::mutex mutex;
    std::vector<std::string> reports;
};

TEST_F(WiFiMonitorDBus, TheWirelessConnectionsAccessPointNamesTheNetworkAndItsChangesAreReported) {
    FakeNetworkManager networkManager(bus->address(), "教室 WiFi");
    WiFiMonitor monitor({.systemBus = DBusConnection::openAddress(bus->address()),
                         .sysClassNet = "/nonexistent",
                         .iwProgram = "/nonexistent/iw"});
    // The callback is set before the first lookup is waited for.
    monitor.setOnWiFiChange([this](const std::string& name) {
        std::lock_guard lock(mutex);
        reports.push_back(name);
    });
    ASSERT_TRUE(monitor.waitIdle());
    EXPECT_EQ(monitor.getCurrentSSID(), "教室 WiFi") << "found behind the wired primary connection";

    // A change of the access point's name must reach the callback and also update the current
    // name.
    networkManager.setSsid("Lab-2");
    ASSERT_TRUE(waitForReport("Lab-2"));
    EXPECT_EQ(monitor.getCurrentSSID(), "Lab-2");
}

TEST_F(WiFiMonitorDBus, ANameWithheldByNetworkManagerFallsBackToIw) {
    FakeNetworkManager networkManager(bus->address(), "<redacted>");
    FakeIw iw("\tSSID: Library\n");
    WiFiMonitor monitor({.systemBus = DBusConnection::openAddress(bus->address()),
                         .sysClassNet = iw.folder / "net",
                         .iwProgram = iw.program});
    ASSERT_TRUE(monitor.waitIdle());
    EXPECT_EQ(monitor.getCurrentSSID(), "Library");
}

}  // namespace
}  // namespace kalvora::testing
