#pragma once

#include <optional>

namespace kalvora::platform {

// When a damage-driven capture takes its next picture. A change on screen rarely arrives as one
// damage report: a window repaint or a large image is drawn in many requests, and a picture
// taken at the first report shows it half drawn, costing a frame to encode and a frame interval
// before the finished picture follows. So reports are gathered while they keep coming, and the
// picture is taken once they pause for `settle` seconds, but never later than one frame interval
// after the first report (a screen that never rests still gets its frame rate), and never sooner
// than one frame interval after the previous picture. Every report is answered by a picture
// taken after it. Plain value logic over times in seconds, so it runs in virtual time.
class GrabPacer {
  public:
    static constexpr double defaultSettle = 0.004;

    explicit GrabPacer(double frameInterval, double settle = defaultSettle);

    void setFrameInterval(double seconds);

    // Something on screen changed at `now` (or a new picture is owed for another reason).
    void damaged(double now);
    // A picture was taken at `now`: it shows every change reported before it.
    void grabbed(double now);
    // Taking the picture at `now` failed: the changes are still owed, tried again a frame
    // interval later.
    void grabFailed(double now);

    bool pending() const { return firstDamage_.has_value(); }
    // When the next picture is due; nothing while no change is owed.
    std::optional<double> dueAt() const;

  private:
    double frameInterval_;
    double settle_;
    std::optional<double> lastGrab_;
    std::optional<double> firstDamage_;  // of the changes not yet in a picture
    double lastDamage_ = 0;
};

}  // namespace kalvora::platform
