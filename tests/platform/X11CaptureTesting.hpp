#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/ScreenCapture.hpp"
#include "platform/x11/X11ScreenCapture.hpp"
#include "runtime/SerialQueue.hpp"
#include "support/XvfbServer.hpp"

namespace kalvora::testing {

using namespace std::chrono_literals;

// One Xvfb for the whole test program: starting one costs more than most tests. Each test puts
// it back to a single monitor and removes the windows it made (X11CaptureTest below).
inline XvfbServer* sharedXvfb(std::string& whyNot) {
    static std::variant<std::unique_ptr<XvfbServer>, std::string> server = XvfbServer::start();
    if (auto* reason = std::get_if<std::string>(&server)) {
        whyNot = *reason;
        return nullptr;
    }
    return std::get<std::unique_ptr<XvfbServer>>(server).get();
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Collects what a stream delivers, for the test thread to wait on.
class FrameSink {
  public:
    struct Frame {
        platform::SharedPixelBuffer buffer;
        double time = 0;
    };

    platform::CaptureFrameHandler frames() {
        return [this](platform::SharedPixelBuffer buffer, double time) {
            std::lock_guard lock(mutex_);
            frames_.push_back(Frame{std::move(buffer), time});
            changed_.notify_all();
        };
    }
    platform::CaptureFailureHandler failures() {
        return [this](platform::CaptureError error) {
            std::lock_guard lock(mutex_);
            failures_.push_back(std::move(error));
            changed_.notify_all();
        };
    }

    // True once at least `count` frames arrived, false when `limit` passed first.
    bool waitForFrames(std::size_t count, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
    }
    bool waitForFailure(std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return !failures_.empty(); });
    }
    std::size_t frameCount() {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    Frame lastFrame() {
        std::lock_guard lock(mutex_);
        return frames_.empty() ? Frame{} : frames_.back();
    }
    std::vector<Frame> allFrames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<platform::CaptureError> allFailures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Frame> frames_;
    std::vector<platform::CaptureError> failures_;
};

// Keeps a rectangle of the screen changing (alternating two colours) until stopped.
class ScreenAnimation {
  public:
    ScreenAnimation(XvfbServer& xvfb, xcb_window_t window, int width, int height)
        : thread_([&xvfb, window, width, height, this] {
              for (int i = 0; !stop_; ++i) {
                  xvfb.fillRectangle(window, 0, 0, width, height, i % 2 == 0 ? 0x303030 : 0x606060);
                  std::this_thread::sleep_for(4ms);
              }
          }) {}
    ~ScreenAnimation() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Yuv {
    int y = 0;
    int u = 0;
    int v = 0;
};

// The NV12 sample at a pixel of the picture.
inline Yuv sampleAt(const platform::PixelBuffer& buffer, int x, int y) {
    const std::uint8_t* luma =
        buffer.planes[0] + static_cast<std::ptrdiff_t>(y) * buffer.strides[0] + x;
    const std::uint8_t* chroma =
        buffer.planes[1] + static_cast<std::ptrdiff_t>(y / 2) * buffer.strides[1] + (x / 2) * 2;
    return Yuv{luma[0], chroma[0], chroma[1]};
}

// Every test starts on the shared server with one monitor, no windows of its own, the default
// cursor and the pointer parked in the bottom right corner.
class X11CaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string whyNot;
        xvfb = sharedXvfb(whyNot);
        if (xvfb == nullptr)
            GTEST_SKIP() << "no X server for capture tests: " << whyNot;
        xvfb->resetMonitors();
        xvfb->warpPointer(xvfb->width() - 1, xvfb->height() - 1);
        service = std::make_shared<platform::X11ScreenCapture>(xvfb->displayName());
    }
    void TearDown() override {
        // A handler call that was already running when its stream stopped may still be finishing.
        queue.sync([] {});
        if (xvfb == nullptr)
            return;
        for (xcb_window_t window : windows)
            xvfb->destroyWindow(window);
        xvfb->resetMonitors();
    }

    xcb_window_t window(int x, int y, int width, int height, std::uint32_t rgb) {
        windows.push_back(xvfb->createWindow(x, y, width, height, rgb));
        return windows.back();
    }

    // The id of the display named `name` as the service lists it.
    std::uint32_t displayNamed(const std::string& name) {
        auto content = service->shareableContent();
        if (auto* listed = std::get_if<platform::ShareableContent>(&content))
            for (const platform::CaptureDisplay& display : listed->displays)
                if (display.name == name)
                    return display.id;
        ADD_FAILURE() << "no display named " << name;
        return 0;
    }

    std::unique_ptr<platform::CaptureStream> stream(std::uint32_t displayID,
                                                    const platform::CaptureConfiguration& c) {
        return service->makeStream(platform::CaptureFilter{displayID, {}}, c,
                                   runtime::executorOf(queue), sink.frames(), sink.failures());
    }

    static platform::CaptureConfiguration configuration(int width, int height, int fps = 30,
                                                        bool cursor = false) {
        platform::CaptureConfiguration c;
        c.width = width;
        c.height = height;
        c.fps = fps;
        c.showsCursor = cursor;
        return c;
    }

    XvfbServer* xvfb = nullptr;
    FrameSink sink;
    std::shared_ptr<platform::X11ScreenCapture> service;
    runtime::SerialQueue queue{"kalvora.screen.capture"};
    std::vector<xcb_window_t> windows;
};

}  // namespace kalvora::testing
