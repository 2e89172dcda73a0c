// The teacher's side of the multicast throughput probe: the announcement, the paced sender thread
// and its log lines. The students measure and report; their reports land in probeResults.
#include <chrono>

#include "app/TeacherViewModel.hpp"
#include "distribution/MulticastTransport.hpp"
#include "runtime/NumberText.hpp"
#include "runtime/ThreadName.hpp"

namespace kalvora::app {

using protocol::CommandMessage;
using protocol::CommandType;

namespace {

std::shared_ptr<ProbeHooks> systemProbeHooks(runtime::SettingsStore& settings) {
    auto transport = distribution::MulticastTransport::create(&settings);
    auto hooks = std::make_shared<ProbeHooks>();
    hooks->now = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    hooks->sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
    hooks->startSender = [transport](std::uint16_t port) { transport->startSender(port); };
    hooks->send = [transport](runtime::Bytes packet) {
        transport->send(std::make_shared<const runtime::Bytes>(std::move(packet)));
    };
    hooks->stopSender = [transport] { transport->stop(); };
    return hooks;
}

}  // namespace

void TeacherViewModel::joinProbeThread() {
    if (probeThread_.joinable()) probeThread_.join();
}

void TeacherViewModel::startMulticastProbe(double rate, double maxRate, double step, double stageSeconds) {
    if (probeRunning_) return;
    probeRunning_ = true;
    probeResults_.clear();
    probeResultsChanged.emit();
    const ProbeParameters parameters = ProbeParameters::clamped(rate, maxRate, step, stageSeconds);
    appendLog("組播探測開始：" + runtime::shortestDoubleText(parameters.rate) + " → " +
              runtime::shortestDoubleText(parameters.maxRate) + " Mbps（每檔 " +
              runtime::shortestDoubleText(parameters.stageSeconds) + "s）");
    send(CommandMessage(CommandType::multicastProbeStart, "", "", parameters.payload()));

    if (!probeHooks_) probeHooks_ = systemProbeHooks(settings_);
    // A stopped probe's thread ends within one pacing interval. It must be gone before the
    // sender starts again: its last act is to stop the sender the probes share.
    joinProbeThread();
    probeHooks_->startSender(distribution::MulticastTransport::probePort);
    probeSeq_ = 0;
    probeCancelled_ = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t generation = ++probeGeneration_;
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    probeThread_ = std::thread([weak, hooks = probeHooks_, cancelled = probeCancelled_, parameters, generation] {
        runtime::setCurrentThreadName("Kalvora.MulticastProbe");
        auto onMain = [&weak](std::function<void(TeacherViewModel&)> f) {
            if (auto self = weak.lock()) self->onMain(std::move(f));
        };
        const std::uint32_t sent = runProbeSender(parameters, *hooks, *cancelled, [&onMain](double next) {
            onMain([next](TeacherViewModel& c) {
                c.appendLog("組播探測升檔：" + runtime::shortestDoubleText(next) + " Mbps");
            });
        });
        hooks->stopSender();
        onMain([sent, generation](TeacherViewModel& c) {
            // A probe stopped and started again before this ran: the running flag, the count
            // and the log belong to the new one.
            if (generation != c.probeGeneration_) return;
            c.probeSeq_ = sent;
            c.probeRunning_ = false;
            c.appendLog("組播探測結束（教師端已發送 " + std::to_string(sent) + " 包）");
            c.probeResultsChanged.emit();
        });
    });
}

void TeacherViewModel::stopMulticastProbe() {
    if (probeCancelled_) *probeCancelled_ = true;
    if (probeHooks_) probeHooks_->stopSender();
    send(CommandMessage(CommandType::multicastProbeStop));
    probeRunning_ = false;
    appendLog("組播探測已停止");
    probeResultsChanged.emit();
}

}  // namespace kalvora::app
