#pragma once

#include <memory>

#include "capture/ScreenBroadcaster.hpp"
#include "runtime/Executor.hpp"
#include "runtime/VirtualMainLoop.hpp"
#include "support/RecordingEncoder.hpp"

namespace kalvora::testing {

// Broadcaster options for tests in virtual time: every queue is the test's loop, so a test decides
// when capture, previews and encodes run, and the encoders only write down what they are asked.
// Callers adjust what their case needs (a held queue, a process ID) before creating it.
inline capture::ScreenBroadcasterOptions virtualTimeBroadcasterOptions(
    runtime::VirtualMainLoop& loop, std::shared_ptr<platform::ScreenCaptureService> captureService,
    std::shared_ptr<RecordingEncoder::Log> primary, std::shared_ptr<RecordingEncoder::Log> secondary) {
    capture::ScreenBroadcasterOptions options;
    options.captureService = std::move(captureService);
    options.mainThread = runtime::executorOf(loop);
    options.timerLoop = &loop;
    options.clock = [&loop] { return loop.now(); };
    options.captureQueue = runtime::executorOf(loop);
    options.secondaryQueue = runtime::executorOf(loop);
    options.previewQueue = runtime::executorOf(loop);
    options.taskQueue = runtime::executorOf(loop);
    options.makeEncoder = [&loop, primary = std::move(primary),
                           secondary = std::move(secondary)](bool secondaryEncoder) -> std::unique_ptr<capture::VideoEncoder> {
        return std::make_unique<RecordingEncoder>(secondaryEncoder ? secondary : primary, [&loop] { return loop.now(); });
    };
    return options;
}

}  // namespace kalvora::testing
