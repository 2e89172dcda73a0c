#include "node/ProbeReceiver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "distribution/MulticastTransport.hpp"
#include "runtime/NumberText.hpp"

namespace kalvora::node {

using distribution::MulticastProbeStats;

namespace {

double finiteOr(double value, double fallback) {
    return std::isfinite(value) ? value : fallback;
}

// "4" for whole rates, "2.5" otherwise: the stage as the teacher's log names it, without ".0".
std::string rateText(double mbps) {
    std::string text = runtime::shortestDoubleText(mbps);
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0)
        text.resize(text.size() - 2);
    return text;
}

}  // namespace

std::optional<ProbePlan> ProbePlan::parse(std::string_view payload) {
    double values[4] = {};
    std::size_t field = 0;
    while (true) {
        const std::size_t comma = payload.find(',');
        if (field == 4)
            return std::nullopt;
        const auto value = runtime::parseDouble(payload.substr(0, comma));
        if (!value)
            return std::nullopt;
        values[field++] = *value;
        if (comma == std::string_view::npos)
            break;
        payload.remove_prefix(comma + 1);
    }
    if (field != 4)
        return std::nullopt;
    // The same clamps, in the same order, as the teacher applies before sending: the stages
    // here must be the stages it sends.
    ProbePlan plan;
    plan.rate = std::clamp(finiteOr(values[0], 2.0), 0.5, 1000.0);
    plan.maxRate = std::clamp(finiteOr(values[1], std::max(plan.rate, 16.0)), plan.rate, 1000.0);
    plan.step = std::clamp(finiteOr(values[2], 2.0), 0.5, 500.0);
    plan.stageSeconds = std::clamp(finiteOr(values[3], 8.0), 1.0, 300.0);
    return plan;
}

std::vector<double> ProbePlan::stageRates() const {
    // Repeated addition, as the teacher's sender steps, so both agree on the last stage.
    std::vector<double> rates;
    for (double current = rate; current <= maxRate; current += step)
        rates.push_back(current);
    return rates;
}

std::shared_ptr<ProbeReceiver> ProbeReceiver::create(runtime::MainLoop& loop, Report report,
                                                     MulticastProbeStats::Clock clock) {
    return std::shared_ptr<ProbeReceiver>(new ProbeReceiver(loop, std::move(report), std::move(clock)));
}

ProbeReceiver::ProbeReceiver(runtime::MainLoop& loop, Report report, MulticastProbeStats::Clock clock)
    : loop_(loop), report_(std::move(report)), stats_(std::make_shared<MulticastProbeStats>(std::move(clock))) {}

ProbeReceiver::~ProbeReceiver() { stop(); }

void ProbeReceiver::start(const ProbePlan& plan, const ReceiverFactory& receive) {
    stop();
    stages_ = plan.stageRates();
    stage_ = 0;
    running_ = true;
    stats_->resetForProbe();
    if (receive) {
        std::weak_ptr<MulticastProbeStats> stats = stats_;
        transport_ = receive([stats](runtime::ByteView datagram) {
            if (auto s = stats.lock())
                s->record(datagram);
        });
    }
    std::weak_ptr<ProbeReceiver> weak = weak_from_this();
    timer_ = loop_.repeatEvery(plan.stageSeconds, [weak] {
        if (auto self = weak.lock())
            self->endStage();
    });
}

void ProbeReceiver::stop() {
    timer_.cancel();
    if (transport_) {
        transport_->stop();
        transport_.reset();
    }
    running_ = false;
}

bool ProbeReceiver::isRunning() const { return running_; }

void ProbeReceiver::record(runtime::ByteView datagram) { stats_->record(datagram); }

void ProbeReceiver::endStage() {
    if (!running_ || stage_ >= stages_.size())
        return;
    const auto window = stats_->windowStats();
    // Loss per stage, not since the start: the teacher wants the rate at which the network
    // begins to drop, which a running total would blur.
    stats_->resetForProbe();
    const double nominal = stages_[stage_++];
    const bool last = stage_ >= stages_.size();
    if (last)
        stop();
    if (report_)
        report_(reportText(nominal, window));
}

std::string ProbeReceiver::reportText(double nominalMbps, const MulticastProbeStats::WindowStats& stats) {
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "%.2f Mbps，遺失 %.1f%%（%d 包）", stats.mbps, stats.lossPercent,
                  stats.packets);
    return "階段 " + rateText(nominalMbps) + " Mbps：收到 " + numbers;
}

}  // namespace kalvora::node
