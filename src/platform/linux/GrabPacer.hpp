#pragma once

#include <optional>

namespace kalvora::platform {

// When a damage-driven capture takes its next picture. A change on screen rarely arrives as one
// damage report: a window repaint or a large image is drawn in many requests, and a picture
// taken at the first report shows it half drawn, costing a frame to encode and a frame interval
// before the finished picture follows. So reports are gathered while they keep coming, and the
// picture is taken once they pause for `settle` seconds, but never later than one frame interval
// after the first report (a screen that never rests still gets its frame rate). The frame rate is
// held as a budget, not as a fixed spacing: a picture is earned every frame interval, and up to
// half of one more is saved while the screen rests. So a picture follows its change at once when
// the screen changes about as often as the frame rate (a video, a scrolled page, whose changes
// never line up with a fixed grid of grab times and would otherwise wait up to a whole interval
// for their slot), while over any stretch of time the pictures stay within the rate and two are
// never less than half an interval apart. Every report is answered by a picture taken after it,
// within one frame interval. Plain value logic over times in seconds, so it runs in virtual
// time.
class GrabPacer {
  public:
    static constexpr double defaultSettle = 0.004;
    // Pictures of the budget that can be saved up: one and a half.
    static constexpr double savedPictures = 1.5;

    explicit GrabPacer(double frameInterval, double settle = defaultSettle);

    void setFrameInterval(double seconds);

    // Something on screen changed at `now` (or a new picture is owed for another reason).
    void damaged(double now);
    // A picture was taken at `now`: it shows every change reported before it.
    void grabbed(double now);
    // Taking the picture at `now` failed: the changes are still owed, tried again a frame
    // interval later (a failure spends the whole budget).
    void grabFailed(double now);

    bool pending() const { return firstDamage_.has_value(); }
    // When the next picture is due; nothing while no change is owed.
    std::optional<double> dueAt() const;

  private:
    double creditAt(double now) const;

    double frameInterval_;
    double settle_;
    std::optional<double> lastGrab_;
    double creditAfterGrab_ = 0;         // pictures left in the budget right after the last one
    std::optional<double> firstDamage_;  // of the changes not yet in a picture
    double lastDamage_ = 0;
};

}  // namespace kalvora::platform
