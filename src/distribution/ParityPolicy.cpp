#include "distribution/ParityPolicy.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <tuple>
#include <vector>

#include "runtime/NumberText.hpp"

namespace kalvora::distribution {

namespace fec = MulticastFec;
using fec::ParityLayout;

// --- the setting -------------------------------------------------------------------------

namespace ParitySetting {

std::string_view word(ParityChoice choice) {
    switch (choice) {
        case ParityChoice::automatic:
            return "automatic";
        case ParityChoice::standard8x1:
            return "8+1";
        case ParityChoice::runs4x1:
            return "4+1";
        case ParityChoice::runs8x2:
            return "8+2";
    }
    return "automatic";
}

std::string_view label(ParityChoice choice) {
    switch (choice) {
        case ParityChoice::automatic:
            return "自動（依學生回報）";
        case ParityChoice::standard8x1:
            return "8+1（12.5%）";
        case ParityChoice::runs4x1:
            return "4+1（25%）";
        case ParityChoice::runs8x2:
            return "8+2（25%）";
    }
    return "自動（依學生回報）";
}

std::optional<ParityChoice> fromWord(std::string_view text) {
    if (text == "auto")
        return ParityChoice::automatic;
    for (ParityChoice choice : allChoices)
        if (word(choice) == text)
            return choice;
    return std::nullopt;
}

ParityChoice fromStored(const std::optional<std::string>& stored) {
    if (!stored)
        return ParityChoice::automatic;
    return fromWord(*stored).value_or(ParityChoice::automatic);
}

ParityLayout fixedLayout(ParityChoice choice) {
    switch (choice) {
        case ParityChoice::runs4x1:
            return {4, 4};
        // Runs of 8 starting every 4: each chunk under two parities, the loss of two chunks of
        // one run still rebuilt when the other run holding one of them is whole.
        case ParityChoice::runs8x2:
            return {8, 4};
        case ParityChoice::automatic:
        case ParityChoice::standard8x1:
            break;
    }
    return {};
}

std::string layoutText(ParityLayout layout) {
    const std::size_t step = std::max<std::size_t>(layout.step, 1);
    const std::size_t parities = (layout.runLength + step - 1) / step;
    return std::to_string(layout.runLength) + "+" + std::to_string(parities);
}

}  // namespace ParitySetting

// --- probe reports -----------------------------------------------------------------------

namespace {

// The number right after `marker` (blanks allowed between), or nothing.
std::optional<double> numberAfter(std::string_view text, std::string_view marker) {
    const auto at = text.find(marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = text.substr(at + marker.size());
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    std::size_t length = 0;
    while (length < rest.size() &&
           ((rest[length] >= '0' && rest[length] <= '9') || rest[length] == '.'))
        ++length;
    if (length == 0)
        return std::nullopt;
    return runtime::parseDouble(rest.substr(0, length));
}

}  // namespace

std::optional<ProbeReportLoss> ProbeReportLoss::parse(std::string_view report) {
    const auto stage = numberAfter(report, "階段");
    const auto loss = numberAfter(report, "遺失");
    const auto packets = numberAfter(report, "（");
    if (!stage || !loss || !packets || !std::isfinite(*stage) || !std::isfinite(*loss) ||
        !std::isfinite(*packets) || *loss > 100)
        return std::nullopt;
    // A count no probe stage reaches is kept within what a long holds.
    return ProbeReportLoss{*stage, *loss / 100.0, static_cast<long>(std::min(*packets, 1e12))};
}

// --- what a layout loses ------------------------------------------------------------------

namespace {

// How often a message fails under a layout: the number of minimal sets of lost datagrams that
// leave one of its chunks unrebuilt, by their size. At datagram loss p the message then fails
// with probability about 1 - exp(-sum(count[k] * p^k)) (each such set lost at once is a rare
// event, and they overlap little). Exact to leading order; larger sets are left out, so at
// high loss it errs low, and the loss estimated from it reads a little high: towards parity.
struct FailureSets {
    double count[4] = {0, 0, 0, 0};  // index = size of the set, 1...3
};

struct Structure {
    struct Item {
        bool chunk = true;
        std::size_t first = 0;  // chunk index, or first chunk of the run
        std::size_t length = 1;
    };
    std::vector<Item> items;
    std::size_t chunks = 0;
};

// The datagrams of a message of `chunks` chunks in this layout, from the encoder itself, so the
// model follows whatever the sender does.
Structure structureOf(ParityLayout layout, std::size_t chunks) {
    Structure s;
    s.chunks = chunks;
    const runtime::Bytes message(chunks * fec::maxChunkPayload, 0x5a);
    for (const auto& d : fec::encodeToDatagrams(1, message, layout)) {
        const auto u16 = [&](std::size_t at) {
            return static_cast<std::size_t>(d[at] << 8 | d[at + 1]);
        };
        if (d[2] == 'M')
            s.items.push_back({true, u16(8), 1});
        else
            s.items.push_back({false, u16(8), u16(10)});
    }
    // By first chunk covered, chunks before parities: the order in which sets are anchored.
    std::stable_sort(s.items.begin(), s.items.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first)
            return a.first < b.first;
        return a.chunk && !b.chunk;
    });
    return s;
}

// Whether a receiver missing exactly these datagrams ends with a chunk it cannot rebuild.
bool fails(const Structure& s, const std::vector<std::size_t>& lost) {
    std::vector<bool> have(s.chunks, true);
    std::vector<bool> parityLost(s.items.size(), false);
    for (std::size_t i : lost) {
        if (s.items[i].chunk)
            have[s.items[i].first] = false;
        else
            parityLost[i] = true;
    }
    bool progress = true;
    while (progress) {
        progress = false;
        for (std::size_t i = 0; i < s.items.size(); ++i) {
            const auto& item = s.items[i];
            if (item.chunk || parityLost[i])
                continue;
            std::size_t missing = 0, which = 0;
            for (std::size_t c = item.first; c < item.first + item.length; ++c)
                if (!have[c])
                    ++missing, which = c;
            if (missing == 1) {
                have[which] = true;
                progress = true;
            }
        }
    }
    return std::find(have.begin(), have.end(), false) != have.end();
}

// Every minimal failing set of up to three datagrams of one message of `chunks` chunks. Such a
// set is local (its datagrams cover chunks within two runs of each other), which keeps the
// search short.
FailureSets countFailureSets(ParityLayout layout, std::size_t chunks) {
    const Structure s = structureOf(layout, chunks);
    const std::size_t reach = 2 * std::max<std::size_t>(layout.runLength, 2);
    const std::size_t n = s.items.size();
    FailureSets out;
    std::vector<bool> single(n);
    for (std::size_t a = 0; a < n; ++a) {
        single[a] = fails(s, {a});
        if (single[a])
            out.count[1] += 1;
    }
    for (std::size_t a = 0; a < n; ++a) {
        if (single[a])
            continue;
        for (std::size_t b = a + 1; b < n && s.items[b].first <= s.items[a].first + reach; ++b) {
            if (single[b])
                continue;
            if (fails(s, {a, b})) {
                out.count[2] += 1;
                continue;
            }
            for (std::size_t c = b + 1; c < n && s.items[c].first <= s.items[a].first + reach;
                 ++c) {
                if (single[c] || fails(s, {a, c}) || fails(s, {b, c}))
                    continue;
                if (fails(s, {a, b, c}))
                    out.count[3] += 1;
            }
        }
    }
    return out;
}

// Counted exactly for messages up to `exactChunks`; a longer message adds, per chunk, what
// eight more chunks add in the middle of one (runs repeat every 1, 2, 4 or 8 chunks), so its
// first and last chunks, which fewer parities cover, are still counted as they are.
constexpr std::size_t exactChunks = 24;

// Only the exact counts are kept (at most exactChunks per layout); the rest is arithmetic.
FailureSets failureSetsFor(ParityLayout layout, std::size_t chunks) {
    static std::mutex mutex;
    static std::map<std::tuple<std::size_t, std::size_t, std::size_t>, FailureSets> cache;
    std::lock_guard lock(mutex);
    const auto exact = [&](std::size_t n) {
        const auto key = std::make_tuple(layout.runLength, layout.step, n);
        auto it = cache.find(key);
        if (it == cache.end())
            it = cache.emplace(key, countFailureSets(layout, n)).first;
        return it->second;
    };
    if (chunks <= exactChunks)
        return exact(chunks);
    const FailureSets longer = exact(exactChunks);
    const FailureSets shorter = exact(exactChunks - fec::fecGroupSize);
    FailureSets out;
    const double extra =
        static_cast<double>(chunks - exactChunks) / static_cast<double>(fec::fecGroupSize);
    for (std::size_t k = 1; k < 4; ++k)
        out.count[k] = longer.count[k] + extra * std::max(0.0, longer.count[k] - shorter.count[k]);
    return out;
}

}  // namespace

double ParityPolicy::frameLossFor(double p, double chunksPerFrame, ParityLayout layout) {
    if (!(p > 0))
        return 0;
    p = std::min(p, 1.0);
    // A frame of one chunk travels without parity.
    if (chunksPerFrame <= 1)
        return p;
    const auto chunks = static_cast<std::size_t>(std::min(std::ceil(chunksPerFrame), 65535.0));
    const FailureSets sets = failureSetsFor(layout, chunks);
    const double expected = sets.count[1] * p + sets.count[2] * p * p + sets.count[3] * p * p * p;
    return 1.0 - std::exp(-expected);
}

double ParityPolicy::datagramLossFor(double frameLoss, double chunksPerFrame, ParityLayout layout) {
    if (!(frameLoss > 0))
        return 0;
    constexpr double ceiling = 0.5;
    if (frameLossFor(ceiling, chunksPerFrame, layout) <= frameLoss)
        return ceiling;
    double low = 0, high = ceiling;
    for (int i = 0; i < 60; ++i) {
        const double middle = (low + high) / 2;
        (frameLossFor(middle, chunksPerFrame, layout) < frameLoss ? low : high) = middle;
    }
    return (low + high) / 2;
}

// --- the policy --------------------------------------------------------------------------

namespace {

std::size_t levelFor(double loss) {
    const ParityLayout wanted = fec::layoutForLoss(loss);
    for (std::size_t i = 0; i < ParityPolicy::ladderSize; ++i)
        if (ParityPolicy::ladder[i] == wanted)
            return i;
    return ParityPolicy::ladderSize - 1;
}

}  // namespace

ParityPolicy::ParityPolicy(std::function<double()> now) : now_(std::move(now)) {}

void ParityPolicy::setChoice(ParityChoice choice) {
    choice_ = choice;
}

ParityLayout ParityPolicy::layout() const {
    return choice_ == ParityChoice::automatic ? ladder[level_]
                                              : ParitySetting::fixedLayout(choice_);
}

void ParityPolicy::streamRunning(const Stream& stream) {
    stream_ = stream;
    if (streaming_)
        return;
    streaming_ = true;
    const double now = now_();
    quietSince_ = now - quietBanked_;
    requests_.clear();
    requestsSince_ = now;
}

void ParityPolicy::streamEnded() {
    if (!streaming_)
        return;
    quietBanked_ = quietSeconds();
    streaming_ = false;
    requests_.clear();
    joinedAt_.clear();
}

void ParityPolicy::receiverJoined(const std::string& id) {
    joinedAt_[id] = now_();
}

double ParityPolicy::quietSeconds() const {
    return streaming_ ? now_() - quietSince_ : quietBanked_;
}

void ParityPolicy::keyframeRequested(const std::string& id) {
    if (!streaming_)
        return;
    const double now = now_();
    if (auto joined = joinedAt_.find(id);
        joined != joinedAt_.end() && now - joined->second < joinGraceSeconds)
        return;
    requests_.push_back(now);
    while (!requests_.empty() && now - requests_.front() > requestWindow)
        requests_.pop_front();
    // Any frame lost means the stream is not quiet, whether or not it is enough to step up.
    quietSince_ = now;
    if (requests_.size() >= requestsToStepUp)
        considerLoss(requestEstimate());
}

// Each request says that one receiver lost at least one frame: parity failed to rebuild one
// of its chunks. So requests per receiver per second, over frames per second, is the share of
// frames a receiver loses (a lower bound: a receiver asks at most once a second and the
// console honours one request per student every 1.5 s, so a receiver losing most frames
// reads as losing fewer). The layout being sent turns that share into a datagram loss rate:
// the rate at which frames of this many chunks fail under this layout (frameLossFor).
double ParityPolicy::requestEstimate() const {
    const double now = now_();
    const double seconds =
        std::max(minimumEvidenceSeconds, std::min(requestWindow, now - requestsSince_));
    const double receivers = static_cast<double>(std::max<std::size_t>(stream_.receivers, 1));
    const double fps =
        stream_.framesPerSecond > 0 ? stream_.framesPerSecond : assumedFramesPerSecond;
    const double bits = stream_.bitsPerSecond > 0 ? stream_.bitsPerSecond : assumedStreamMbps * 1e6;
    const double chunksPerFrame =
        std::max(1.0, std::ceil(bits / 8.0 / fps / static_cast<double>(fec::maxChunkPayload)));
    const double frameLoss =
        std::min(1.0, static_cast<double>(requests_.size()) / (receivers * seconds) / fps);
    return datagramLossFor(frameLoss, chunksPerFrame, layout());
}

void ParityPolicy::probeReported(std::string_view report) {
    const auto stage = ProbeReportLoss::parse(report);
    // A stage in which nothing arrived says the network carries no multicast at that rate, not
    // what share of a stream it loses.
    if (!stage || stage->packets <= 0)
        return;
    double reference = assumedStreamMbps;
    if (streaming_ && stream_.bitsPerSecond > 0) {
        const ParityLayout sent = layout();
        const double overhead =
            1.0 + 1.0 / static_cast<double>(std::max<std::size_t>(sent.step, 1));
        reference = stream_.bitsPerSecond / 1e6 * overhead;
    }
    if (stage->stageMbps > std::max(reference * probeRateMargin, probeFloorMbps))
        return;
    considerLoss(stage->loss);
}

void ParityPolicy::considerLoss(double estimate) {
    estimatedLoss_ = estimate;
    const std::size_t wanted = levelFor(estimate);
    if (wanted == 0)
        return;
    const double now = now_();
    quietSince_ = now;
    quietBanked_ = 0;
    if (wanted <= level_)
        return;
    // Once per step down: the requests of one burst step up one after another.
    if (lastStepDownAt_ && now - *lastStepDownAt_ < relapseFactor * quietNeeded_)
        quietNeeded_ = std::min(maxQuietSeconds, quietNeeded_ * 2);
    lastStepDownAt_.reset();
    stepTo(wanted);
}

void ParityPolicy::stepTo(std::size_t level) {
    level_ = level;
    requests_.clear();
    requestsSince_ = now_();
}

void ParityPolicy::tick() {
    if (!streaming_ || level_ == 0 || quietSeconds() < quietNeeded_)
        return;
    const double now = now_();
    lastStepDownAt_ = now;
    quietSince_ = now;
    stepTo(level_ - 1);
    // What is known now is only that nothing was lost for a while.
    estimatedLoss_ = requestEstimate();
}

}  // namespace kalvora::distribution
