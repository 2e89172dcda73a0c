/*
 * Implements the pacer's budget. `damaged` records the span of changes not yet shown, `grabbed`
 * and `grabFailed` spend the credit, and `dueAt` takes the later of the settle deadline and the
 * moment the credit refills to one picture.
 */
#include "platform/linux/GrabPacer.hpp"

#include <algorithm>

namespace kalvora::platform {

GrabPacer::GrabPacer(double frameInterval, double settle)
    : frameInterval_(std::max(frameInterval, 0.0)), settle_(std::max(settle, 0.0)) {}

void GrabPacer::setFrameInterval(double seconds) {
    frameInterval_ = std::max(seconds, 0.0);
}

void GrabPacer::damaged(double now) {
    if (!firstDamage_)
        firstDamage_ = now;
    lastDamage_ = std::max(lastDamage_, now);
}

double GrabPacer::creditAt(double now) const {
    if (!lastGrab_)
        return savedPictures;
    if (frameInterval_ <= 0)
        return savedPictures;
    // Credit grows by one picture per frame interval since the last grab, capped at savedPictures.
    // For example, 0.2 left plus 0.6 intervals elapsed gives 0.8.
    return std::min(savedPictures, creditAfterGrab_ + (now - *lastGrab_) / frameInterval_);
}

void GrabPacer::grabbed(double now) {
    // Clamped at zero, so a grab made on partial credit leaves no debt.
    creditAfterGrab_ = std::max(0.0, creditAt(now) - 1.0);
    lastGrab_ = now;
    firstDamage_.reset();
}

void GrabPacer::grabFailed(double now) {
    creditAfterGrab_ = 0;
    lastGrab_ = now;
}

std::optional<double> GrabPacer::dueAt() const {
    if (!firstDamage_)
        return std::nullopt;
    // The settle never holds a picture back longer than the frame interval would anyway.
    const double settled = std::min(lastDamage_ + settle_, *firstDamage_ + frameInterval_);
    if (!lastGrab_)
        return settled;
    // When the budget holds a whole picture again.
    const double earned = *lastGrab_ + std::max(0.0, 1.0 - creditAfterGrab_) * frameInterval_;
    return std::max(settled, earned);
}

}  // namespace kalvora::platform
