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

void GrabPacer::grabbed(double now) {
    lastGrab_ = now;
    firstDamage_.reset();
}

void GrabPacer::grabFailed(double now) {
    lastGrab_ = now;
}

std::optional<double> GrabPacer::dueAt() const {
    if (!firstDamage_)
        return std::nullopt;
    // The settle never holds a picture back longer than the frame interval would anyway.
    const double settled = std::min(lastDamage_ + settle_, *firstDamage_ + frameInterval_);
    if (!lastGrab_)
        return settled;
    return std::max(settled, *lastGrab_ + frameInterval_);
}

}  // namespace kalvora::platform
