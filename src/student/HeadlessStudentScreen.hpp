#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "student/StudentScreen.hpp"

namespace kalvora::student {

// The screen of a student machine without a display (`kalvora-student --headless`, servers,
// tests): it shows nothing and logs what a desktop would show, with the first picture of each
// broadcast, every change of picture size and a count when the viewer closes.
class HeadlessStudentScreen final : public StudentScreen {
  public:
    using Log = std::function<void(const std::string& line)>;
    explicit HeadlessStudentScreen(Log log);

    void showLock(const std::string& text) override;
    void hideLock() override;
    void setLockEnds(std::optional<double> unixSeconds) override;
    bool showMessage(const std::string& from, const std::string& text) override;
    void openViewer() override;
    void showPicture(const capture::DecodedPicture& picture) override;
    void setViewerStatus(const std::string& text) override;
    void closeViewer() override;
    void setTeacherConnected(bool connected, const std::string& detail) override;
    void setWatched(bool watched) override;
    void setShownToClass(bool shown) override;

  private:
    const Log log_;
    std::mutex mutex_;  // guards the picture count and size: pictures come from the decoder
    unsigned long pictures_ = 0;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace kalvora::student
