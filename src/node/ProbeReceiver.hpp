#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "distribution/MulticastProbeStats.hpp"
#include "runtime/Bytes.hpp"
#include "runtime/MainLoop.hpp"

namespace kalvora::distribution {
class MulticastTransport;
}

namespace kalvora::node {

// The rates the teacher will step through, as its multicastProbeStart announces them
// ("rate,maxRate,step,stageSeconds", Mbit/s and seconds), clamped as the teacher clamps them.
struct ProbePlan {
    double rate = 2;
    double maxRate = 16;
    double step = 2;
    double stageSeconds = 8;

    // Nothing unless the payload is four comma-separated numbers.
    static std::optional<ProbePlan> parse(std::string_view payload);
    // The nominal rate of every stage, in the order the teacher sends them.
    std::vector<double> stageRates() const;
};

// The receiving side of the multicast throughput probe: counts the probe datagrams and, at the
// end of every stage, hands one report text to `report` (which prints it and sends it to the
// teacher). Ends by itself after the last stage, or on stop().
//
// The stage timer runs on the node's main loop; the datagrams are counted on the multicast
// receive thread. Every method must be called on the main loop.
class ProbeReceiver : public std::enable_shared_from_this<ProbeReceiver> {
  public:
    using Report = std::function<void(const std::string& text)>;
    // Starts receiving probe datagrams and feeding `record`; returns the transport that does so.
    using ReceiverFactory =
        std::function<std::shared_ptr<distribution::MulticastTransport>(std::function<void(runtime::ByteView)>)>;

    // `clock` is monotonic seconds for the statistics (the loop's clock in tests).
    static std::shared_ptr<ProbeReceiver> create(runtime::MainLoop& loop, Report report,
                                                 distribution::MulticastProbeStats::Clock clock = {});
    ~ProbeReceiver();

    // Starts a probe (stopping any running one); `receive` opens the multicast receiver, or is
    // empty when the caller feeds record() itself.
    void start(const ProbePlan& plan, const ReceiverFactory& receive);
    void stop();
    bool isRunning() const;
    // One received datagram; anything that is not a probe packet is ignored. Any thread.
    void record(runtime::ByteView datagram);
    // Probe packets counted in the current stage. Any thread.
    int packetsThisStage() const { return stats_->totalPackets(); }

    // "階段 4 Mbps：收到 3.98 Mbps，遺失 0.2%（680 包）"
    static std::string reportText(double nominalMbps, const distribution::MulticastProbeStats::WindowStats& stats);

  private:
    ProbeReceiver(runtime::MainLoop& loop, Report report, distribution::MulticastProbeStats::Clock clock);
    void endStage();

    runtime::MainLoop& loop_;
    const Report report_;
    // Shared with the receive thread's callback, which may outlive a stop by a few milliseconds.
    const std::shared_ptr<distribution::MulticastProbeStats> stats_;
    std::shared_ptr<distribution::MulticastTransport> transport_;
    runtime::TimerHandle timer_;
    std::vector<double> stages_;
    std::size_t stage_ = 0;
    bool running_ = false;
};

}  // namespace kalvora::node
