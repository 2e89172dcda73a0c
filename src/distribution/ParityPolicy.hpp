#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "distribution/MulticastFec.hpp"

namespace kalvora::distribution {

// What the teacher chose for the multicast stream's parity: automatic (follow what the class
// reports) or one fixed strength. Stored under `settingKey` as its word.
enum class ParityChoice { automatic, standard8x1, runs4x1, runs8x2 };

namespace ParitySetting {

inline constexpr std::string_view settingKey = "kalvora.multicast.parity";

// In picker order.
inline constexpr ParityChoice allChoices[] = {ParityChoice::automatic, ParityChoice::standard8x1,
                                              ParityChoice::runs4x1, ParityChoice::runs8x2};

// The stored word ("automatic", "8+1", "4+1", "8+2").
std::string_view word(ParityChoice choice);
// The picker's label.
std::string_view label(ParityChoice choice);
// A word as stored or typed; nothing for anything else.
std::optional<ParityChoice> fromWord(std::string_view word);
// What the stored value means: anything missing or unknown (a newer console's word, a hand
// edit) reads as automatic, the safe default.
ParityChoice fromStored(const std::optional<std::string>& stored);
// The layout of a fixed choice; the standard layout for automatic.
MulticastFec::ParityLayout fixedLayout(ParityChoice choice);
// "8+1", "4+2", "2+2": chunks under one parity + parities per that many chunks.
std::string layoutText(MulticastFec::ParityLayout layout);

}  // namespace ParitySetting

// One stage of a student's throughput probe report, as our nodes write it:
// "階段 4 Mbps：收到 3.98 Mbps，遺失 1.2%（340 包）". Nothing for other wording.
struct ProbeReportLoss {
    double stageMbps = 0;
    double loss = 0;  // share of datagrams, 0...1
    long packets = 0;
    static std::optional<ProbeReportLoss> parse(std::string_view report);
};

// Chooses the multicast stream's parity from what the class reports: keyframe requests from
// students receiving the multicast stream (a request means a frame could not be repaired) and
// throughput probe reports (a measured loss rate). Stays at the standard 8+1 while nothing is
// lost, steps up at once when losses are reported, and steps down one strength at a time after a
// quiet stretch of streaming, waiting longer each time a step down had to be undone soon after.
//
// Not thread-safe: confined to the controller's main loop. Time comes from `now` (monotonic
// seconds), so every rule runs in virtual time.
class ParityPolicy {
  public:
    // The strengths automatic parity moves between, weakest first (the layouts layoutForLoss
    // gives).
    static constexpr std::size_t ladderSize = 3;
    static constexpr MulticastFec::ParityLayout ladder[ladderSize] = {{8, 8}, {4, 2}, {2, 1}};

    // Requests are counted over this long.
    static constexpr double requestWindow = 20.0;
    // A rate is never taken over less than this: two requests in the first second of a stream
    // are not a loss rate of one per half second.
    static constexpr double minimumEvidenceSeconds = 5.0;
    // One request alone is more often a hiccup (a decoder reset, a machine that woke up) than
    // datagram loss; two within the window are evidence.
    static constexpr std::size_t requestsToStepUp = 2;
    // A student that just joined asks for a keyframe because it has none yet, not because it
    // lost anything.
    static constexpr double joinGraceSeconds = 3.0;
    // Streaming time without any loss reported before one step down.
    static constexpr double baseQuietSeconds = 60.0;
    static constexpr double maxQuietSeconds = 480.0;
    // A step up this soon after a step down (in units of the quiet time) means the step down was
    // premature: the next quiet time doubles.
    static constexpr double relapseFactor = 2.0;
    // Probe stages run at rates of their own; only those the stream itself reaches tell what it
    // will lose (loss at higher rates is the network's ceiling, which more parity only worsens).
    // Measured against the stream's rate with this margin, or, with no stream yet, this rate.
    static constexpr double probeRateMargin = 1.5;
    static constexpr double probeFloorMbps = 4.0;
    static constexpr double assumedStreamMbps = 8.0;
    // The stream's shape when the encoder has not said yet.
    static constexpr double assumedFramesPerSecond = 30.0;

    struct Stream {
        std::size_t receivers = 0;
        double framesPerSecond = 0;
        double bitsPerSecond = 0;  // the video, without parity
    };

    explicit ParityPolicy(std::function<double()> now);

    void setChoice(ParityChoice choice);
    ParityChoice choice() const { return choice_; }
    // The layout to send with now: the fixed one, or the automatic one.
    MulticastFec::ParityLayout layout() const;
    // The automatic strength, whatever the choice.
    MulticastFec::ParityLayout automaticLayout() const { return ladder[level_]; }
    // The datagram loss last estimated from the class's reports, 0...1.
    double estimatedLoss() const { return estimatedLoss_; }

    // A multicast stream runs (or its audience or rate changed) / ended. Quiet time counts only
    // while it runs: without a stream nobody can report a loss.
    void streamRunning(const Stream& stream);
    void streamEnded();
    void receiverJoined(const std::string& id);
    // A keyframe request from a student receiving the multicast stream (and only such a one:
    // unicast and relay students lose nothing on the multicast path).
    void keyframeRequested(const std::string& id);
    // A probe report text from one student.
    void probeReported(std::string_view report);
    // Lets time pass: the quiet step down. Call about once a second.
    void tick();

    // The datagram loss that makes a receiver lose this share of frames of `chunksPerFrame`
    // chunks under `layout` (the inverse of frameLossFor). Public for tests.
    static double datagramLossFor(double frameLoss, double chunksPerFrame,
                                  MulticastFec::ParityLayout layout);
    static double frameLossFor(double datagramLoss, double chunksPerFrame,
                               MulticastFec::ParityLayout layout);

  private:
    void stepTo(std::size_t level);
    void considerLoss(double estimate);
    double requestEstimate() const;
    double quietSeconds() const;

    std::function<double()> now_;
    ParityChoice choice_ = ParityChoice::automatic;
    std::size_t level_ = 0;
    double estimatedLoss_ = 0;
    Stream stream_;
    bool streaming_ = false;
    // Streaming seconds without loss, banked while no stream runs.
    double quietSince_ = 0;
    double quietBanked_ = 0;
    double quietNeeded_ = baseQuietSeconds;
    std::optional<double> lastStepDownAt_;
    // Counted from the last change of strength: requests made under a weaker layout say
    // nothing about the stronger one.
    std::deque<double> requests_;
    double requestsSince_ = 0;
    std::map<std::string, double> joinedAt_;
};

}  // namespace kalvora::distribution
