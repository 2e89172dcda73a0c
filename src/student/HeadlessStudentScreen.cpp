#include "student/HeadlessStudentScreen.hpp"

#include "capture/H264Decoder.hpp"
#include "runtime/PeerText.hpp"

namespace kalvora::student {

HeadlessStudentScreen::HeadlessStudentScreen(Log log) : log_(std::move(log)) {}

void HeadlessStudentScreen::showLock(const std::string& text) {
    log_("screen lock " + text);
}

void HeadlessStudentScreen::hideLock() {
    log_("screen unlock");
}

void HeadlessStudentScreen::openViewer() {
    {
        std::lock_guard lock(mutex_);
        pictures_ = 0;
        width_ = height_ = 0;
    }
    log_("screen viewer open");
}

void HeadlessStudentScreen::showPicture(const capture::DecodedPicture& picture) {
    bool changed = false;
    unsigned long count = 0;
    {
        std::lock_guard lock(mutex_);
        count = ++pictures_;
        changed = picture.width != width_ || picture.height != height_;
        width_ = picture.width;
        height_ = picture.height;
    }
    if (changed)
        log_("screen picture " + std::to_string(picture.width) + "x" +
             std::to_string(picture.height) + " shown=" + std::to_string(count));
}

void HeadlessStudentScreen::setViewerStatus(const std::string& text) {
    if (!text.empty())
        log_("screen status " + text);
}

void HeadlessStudentScreen::closeViewer() {
    unsigned long count = 0;
    {
        std::lock_guard lock(mutex_);
        count = pictures_;
    }
    log_("screen viewer closed shown=" + std::to_string(count));
}

void HeadlessStudentScreen::setTeacherConnected(bool connected, const std::string& detail) {
    log_(std::string(connected ? "screen teacher connected " : "screen teacher absent ") + detail);
}

void HeadlessStudentScreen::setShownToClass(bool shown) {
    log_(shown ? "screen shown to the class" : "screen no longer shown to the class");
}

void HeadlessStudentScreen::setWatched(bool watched) {
    log_(watched ? "screen watched by the teacher" : "screen no longer watched");
}

void HeadlessStudentScreen::setLockEnds(std::optional<double> unixSeconds) {
    if (unixSeconds)
        log_("screen lock ends at " + std::to_string(static_cast<long long>(*unixSeconds)) +
             " (Unix time)");
}

bool HeadlessStudentScreen::showMessage(const std::string& from, const std::string& text) {
    // Shown as a desktop would: plain text, here one safe line.
    log_("screen message from " +
         runtime::PeerText::printable(from, runtime::PeerText::maxNameBytes) + ": " +
         runtime::PeerText::printable(text, runtime::PeerText::maxReportBytes));
    return true;
}

}  // namespace kalvora::student
