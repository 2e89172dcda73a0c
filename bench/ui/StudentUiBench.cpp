// kalvora_student_ui_bench: the student's broadcast viewer fed 1080p pictures at 30 a second from
// a thread of its own (where the decoder would call it), on a private 1920x1080 Xvfb.
//
// The viewer picks its drawing as on a student's machine (here: the software path, as Xvfb's GL
// is Mesa's llvmpipe on the CPU); --renderer opengl forces the shader path, and each figure's
// name then ends in _opengl. Prints one JSON object of figures on stdout:
//   student.viewer_cpu_pct_1080p30   CPU of the whole process (every thread, the copy out of the
//                                    decoder's picture included; the X server's own not) over 10 s
//   student.viewer_fps_1080p30       distinct pictures drawn a second over the same time
//   student.rss_mb                   resident memory of the desktop side with the viewer showing
//                                    1080p, the tray and the Qt loop (without the agent's network)
// --smoke: a short run that shows the program still works; its figures mean nothing.
#include <QApplication>
#include <QElapsedTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ProcessFigures.hpp"
#include "capture/H264Decoder.hpp"
#include "runtime/DiagLog.hpp"
#include "support/SoftwareGlDriver.hpp"
#include "support/XvfbServer.hpp"
#include "ui/student/PictureView.hpp"
#include "ui/student/QtStudentScreen.hpp"
#include "ui/student/StudentTray.hpp"

using namespace kalvora;

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int fps = 30;

// A decoded-looking 4:2:0 picture: diagonal luma bands and chroma ramps that move with `index`,
// so consecutive pictures differ everywhere as a scrolling screen would.
struct SyntheticPicture {
    explicit SyntheticPicture(int index)
        : y(static_cast<std::size_t>(width * height)),
          cb(static_cast<std::size_t>(width * height / 4)),
          cr(static_cast<std::size_t>(width * height / 4)) {
        for (int row = 0; row < height; ++row) {
            for (int x = 0; x < width; ++x)
                y[static_cast<std::size_t>(row * width + x)] =
                    static_cast<std::uint8_t>(16 + (x + row + index * 8) % 220);
        }
        for (int row = 0; row < height / 2; ++row) {
            for (int x = 0; x < width / 2; ++x) {
                const auto at = static_cast<std::size_t>(row * width / 2 + x);
                cb[at] = static_cast<std::uint8_t>(16 + (x + index * 4) % 224);
                cr[at] = static_cast<std::uint8_t>(16 + (row + index * 4) % 224);
            }
        }
        picture.width = width;
        picture.height = height;
        picture.isKeyframe = true;
        picture.pictureType = 'I';
        picture.planes = {y.data(), cb.data(), cr.data()};
        picture.strides = {width, width / 2, width / 2};
    }
    std::vector<std::uint8_t> y, cb, cr;
    capture::DecodedPicture picture;
};

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    bool forceOpenGl = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--smoke")
            smoke = true;
        else if (argument == "--renderer" && i + 1 < argc)
            forceOpenGl = std::string(argv[++i]) == "opengl";
    }
    const double warmUpSeconds = smoke ? 0.5 : 2.0;
    const double measureSeconds = smoke ? 1.0 : 10.0;

    auto started = testing::XvfbServer::start(width, height);
    if (auto* problem = std::get_if<std::string>(&started)) {
        std::cerr << "kalvora_student_ui_bench: no private X server: " << *problem << "\n";
        return 77;
    }
    auto server = std::move(std::get<std::unique_ptr<testing::XvfbServer>>(started));
    server->exportDisplay();
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    if (forceOpenGl)
        ::setenv(ui::QtStudentScreen::rendererVariable, "opengl", 1);
    else
        ::unsetenv(ui::QtStudentScreen::rendererVariable);
    char home[] = "/tmp/kalvora-student-ui-bench-XXXXXX";
    if (::mkdtemp(home) == nullptr)
        return 1;
    ::setenv("XDG_STATE_HOME", home, 1);
    ::setenv("XDG_RUNTIME_DIR", home, 1);

    testing::keepSoftwareGlDriverLoaded();
    std::vector<std::unique_ptr<SyntheticPicture>> pictures;
    for (int i = 0; i < 8; ++i)
        pictures.push_back(std::make_unique<SyntheticPicture>(i));

    int code = 0;
    {
        QApplication application(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        student::StudentDesktopHooks hooks;
        hooks.adminPasswordSet = [] { return false; };
        hooks.quitAllowed = [](const std::string&) { return false; };
        ui::QtStudentScreen screen(hooks, [] {});
        screen.tray().install();
        screen.openViewer();
        bench::runFor(0.2);
        if (screen.viewer() == nullptr) {
            std::cerr << "kalvora_student_ui_bench: the viewer did not open\n";
            return 1;
        }

        // The decoder's side: one picture every 1/30 s on a steady schedule.
        std::atomic<bool> feeding{true};
        std::thread feeder([&] {
            auto next = std::chrono::steady_clock::now();
            for (std::size_t i = 0; feeding.load(); ++i) {
                screen.showPicture(pictures[i % pictures.size()]->picture);
                next += std::chrono::microseconds(1'000'000 / fps);
                std::this_thread::sleep_until(next);
            }
        });
        bench::runFor(warmUpSeconds);
        const std::uint64_t drawnBefore = screen.viewer()->picturesDrawn();
        const double cpuBefore = bench::cpuSeconds();
        QElapsedTimer clock;
        clock.start();
        bench::runFor(measureSeconds);
        const double elapsed = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        const double cpuPct = 100.0 * (bench::cpuSeconds() - cpuBefore) / elapsed;
        const double shownFps =
            static_cast<double>(screen.viewer()->picturesDrawn() - drawnBefore) / elapsed;
        const double rss = bench::residentMB();
        const std::string renderer = screen.viewer()->rendererName().toStdString();
        feeding = false;
        feeder.join();
        screen.closeViewer();
        bench::runFor(0.1);

        const std::string suffix = forceOpenGl ? "_opengl" : "";
        std::printf(
            "{\"student.viewer_cpu_pct_1080p30%s\": %.1f, \"student.viewer_fps_1080p30%s\": %.1f, "
            "\"student.rss_mb%s\": %.1f}\n",
            suffix.c_str(), cpuPct, suffix.c_str(), shownFps, suffix.c_str(), rss);
        std::fflush(stdout);
        std::cerr << "kalvora_student_ui_bench: renderer " << renderer << ", "
                  << screen.picturesDropped() << " pictures replaced before they were drawn\n";
        if (forceOpenGl && renderer != "OpenGL") {
            std::cerr << "kalvora_student_ui_bench: the OpenGL renderer did not start\n";
            code = 1;
        }
    }
    runtime::DiagLog::flush();
    std::filesystem::remove_all(home);
    return code;
}
