// The classroom tools beyond the formats: a lock for a while, logging off, a message to the class,
// a web page, and waking machines that are switched off.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "app/TeacherViewModel.hpp"
#include "protocol/ClassroomTools.hpp"
#include "runtime/Clocks.hpp"
#include "runtime/PeerText.hpp"
#include "runtime/Uuid.hpp"

namespace kalvora::app {

using protocol::CommandMessage;
using protocol::CommandType;

// --- what the machines answer ---

void TeacherViewModel::startTally(CommandType type) {
    CommandTally tally;
    tally.order = nextTally_++;
    for (const auto& p : peers_)
        if (p.isSelected && p.isOnline && connections_.count(p.id) != 0)
            ++tally.sent;
    tallies_[type] = std::move(tally);
    talliesChanged.emit();
}

void TeacherViewModel::noteCommandResult(const CommandMessage& message, const std::string& id) {
    const auto result = protocol::CommandResult::decode(message.payload.value_or(""));
    if (!result)
        return;
    const auto it = tallies_.find(result->command);
    // An answer to a command this console did not send, or a second answer, counts nothing.
    if (it == tallies_.end() || !it->second.answered.insert(id).second)
        return;
    if (result->ok)
        ++it->second.done;
    else
        it->second.failed.emplace_back(
            displayName(id, "學生"),
            runtime::PeerText::printable(result->text, protocol::CommandResult::maxTextBytes));
    talliesChanged.emit();
}

const TeacherViewModel::CommandTally* TeacherViewModel::commandTally(CommandType type) const {
    const auto it = tallies_.find(type);
    return it == tallies_.end() ? nullptr : &it->second;
}

std::optional<CommandType> TeacherViewModel::latestCommand(
    std::initializer_list<CommandType> types) const {
    std::optional<CommandType> latest;
    std::uint64_t order = 0;
    for (const auto type : types)
        if (const auto* tally = commandTally(type); tally && tally->order > order) {
            order = tally->order;
            latest = type;
        }
    return latest;
}

std::string TeacherViewModel::tallyLine(const CommandTally& tally) {
    std::string line = "已傳送給 " + std::to_string(tally.sent) + " 台";
    if (tally.done > 0 || tally.failed.empty())
        line += " · " + std::to_string(tally.done) + " 台完成";
    if (!tally.failed.empty()) {
        line += " · " + std::to_string(tally.failed.size()) + " 台失敗：" +
                tally.failed.front().first + "：" + tally.failed.front().second;
        if (tally.failed.size() > 1)
            line += " 等";
    }
    return line;
}

// --- a lock for a while ---

CommandMessage TeacherViewModel::lockMessage() const {
    if (const auto left = lockSecondsLeft())
        return CommandMessage(
            CommandType::lock, "", "",
            protocol::timedLockPayload(std::max(1, static_cast<int>(std::ceil(*left)))));
    return CommandMessage(CommandType::lock);
}

std::optional<double> TeacherViewModel::lockSecondsLeft() const {
    if (!lockEndsAt_ || !isLocked_)
        return std::nullopt;
    return std::max(0.0, *lockEndsAt_ - loop_.now());
}

void TeacherViewModel::sendLockFor(int minutes) {
    if (minutes <= 0) {
        sendLock();
        return;
    }
    minutes = std::min(minutes, protocol::maxTimedLockMinutes);
    lockEndsAt_ = loop_.now() + minutes * 60.0;
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    lockEndTimer_.cancel();
    lockEndTimer_ = loop_.postAfter(minutes * 60.0, [weak] {
        if (auto self = weak.lock())
            self->endTimedLock();
    });
    lockSelected("已下發定時鎖定指令（" + std::to_string(selectedIDs().size()) + " 台學生端，" +
                 std::to_string(minutes) + " 分鐘後自動解鎖）");
}

void TeacherViewModel::endTimedLock() {
    if (!lockEndsAt_ || !isLocked_)
        return;
    appendLog("定時鎖定時間到");
    // Every machine that took the duration has unlocked by itself; one that reads only the
    // formats took a plain lock and needs the unlock.
    sendUnlock();
}

// --- log off, message, web page ---

void TeacherViewModel::sendLogOff() {
    send(CommandMessage(CommandType::logOff));
    startTally(CommandType::logOff);
    appendLog("已下發登出學生帳號指令（" + std::to_string(selectedIDs().size()) + " 台學生端）");
}

bool TeacherViewModel::sendMessage(const std::string& text) {
    if (const auto problem = protocol::messageProblem(text)) {
        appendLog("⚠️ 訊息未傳送：" + *problem);
        return false;
    }
    const protocol::ClassMessage message{teacherDisplayName_, text};
    send(CommandMessage(CommandType::showMessage, "", "", message.encoded()));
    startTally(CommandType::showMessage);
    // The first line, so the log shows which message went out without repeating all of it.
    appendLog("已傳送訊息給 " + std::to_string(selectedIDs().size()) + " 台學生端：" +
              runtime::PeerText::printable(text.substr(0, text.find('\n')), 120));
    return true;
}

bool TeacherViewModel::sendOpenUrl(const std::string& address) {
    if (const auto problem = protocol::webAddressProblem(address)) {
        appendLog("⚠️ 未開啟網頁：" + *problem + "（" +
                  runtime::PeerText::printable(address, 200) + "）");
        return false;
    }
    send(CommandMessage(CommandType::openUrl, "", "", address));
    startTally(CommandType::openUrl);
    appendLog("已下發開啟網頁指令（" + std::to_string(selectedIDs().size()) + " 台學生端）：" +
              address);
    return true;
}

// --- machines of earlier lessons, and waking them ---

void TeacherViewModel::addKnownMachines() {
    if (!knownMachines_)
        return;
    const auto machines = knownMachines_->machines();
    if (machines.empty())
        return;
    editPeers([&] {
        for (const auto& m : machines) {
            if (peers_.size() >= static_cast<std::size_t>(DeviceLimit::currentLimit))
                break;
            if (peerNamed(m.name))
                continue;
            StudentPeer entry;
            entry.id = runtime::randomUuidText();
            entry.name = m.name;
            entry.remembered = true;
            entry.hostAddress = m.lastAddress;
            entry.networkCards = m.cards;
            peers_.push_back(std::move(entry));
        }
    });
}

void TeacherViewModel::forgetPlaceholderOf(const std::string& id) {
    const StudentPeer* live = peer(id);
    if (!live)
        return;
    // A machine reached by its address (--peer) first shows under that address and takes its
    // own name with its hello: the entry remembered under that name is the same machine.
    const auto placeholder = std::find_if(peers_.begin(), peers_.end(), [&](const StudentPeer& p) {
        return p.id != id && p.remembered && !p.isOnline && p.name == live->name &&
               connections_.count(p.id) == 0;
    });
    if (placeholder == peers_.end())
        return;
    const bool selected = placeholder->isSelected;
    const auto cards = placeholder->networkCards;
    editPeers([&] {
        peers_.erase(placeholder);
        StudentPeer* p = mutablePeer(id);
        p->isSelected = p->isSelected || selected;
        if (p->networkCards.empty())
            p->networkCards = cards;
    });
}

void TeacherViewModel::noteNetworkCards(const CommandMessage& message, const std::string& id) {
    StudentPeer* p = mutablePeer(id);
    if (!p)
        return;
    // Every machine is remembered; one that tells no card (an older student program) is kept
    // too, so that waking it can say why it cannot be woken.
    if (message.networkCards && p->networkCards != *message.networkCards)
        editPeers([&] { p->networkCards = *message.networkCards; });
    if (!knownMachines_)
        return;
    KnownMachines::Machine machine;
    machine.name = p->name;
    machine.cards = p->networkCards;
    if (p->hostAddress)
        machine.lastAddress = protocol::ipv4Text(*p->hostAddress);
    machine.lastSeen = runtime::Clocks::wallUnixSeconds();
    if (!knownMachines_->remember(std::move(machine)))
        appendLog("⚠️ 無法保存 " + p->name + " 的網路卡位址：下次上課無法遠端開機");
}

void TeacherViewModel::wakeSelected() {
    struct Target {
        std::string id;
        std::vector<protocol::HardwareAddress> cards;
        std::set<std::string> addresses;
    };
    std::vector<Target> targets;
    std::vector<std::string> unknown;
    std::size_t alreadyOnline = 0;
    for (const auto& p : peers_) {
        if (!p.isSelected)
            continue;
        if (p.isOnline) {
            ++alreadyOnline;
            continue;
        }
        Target target{p.id, {}, {"255.255.255.255"}};
        for (const auto& card : p.networkCards) {
            if (const auto address = protocol::parseHardwareAddress(card.mac))
                target.cards.push_back(*address);
            if (card.broadcast)
                target.addresses.insert(*card.broadcast);
        }
        if (target.cards.empty())
            unknown.push_back(p.name);
        else
            targets.push_back(std::move(target));
    }
    for (const auto& name : unknown)
        appendLog("⚠️ " + name + " 從未回報網路卡位址，無法遠端開機（請先讓它開機連線一次）");
    if (targets.empty()) {
        if (unknown.empty())
            appendLog(alreadyOnline > 0 ? "選取的學生端都已在線上，不需要遠端開機"
                                        : "請先選取要遠端開機的離線學生端");
        return;
    }
    // Three rounds a tenth of a second apart: one datagram lost on a busy switch is not a
    // machine left off.
    // A network without a default route cannot send to the limited broadcast address while the
    // subnet's still goes out: only a machine none of whose datagrams left is worth a line.
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    struct Outcome {
        std::map<std::string, std::size_t> sent;  // per machine
        std::set<std::string> errors;
    };
    auto outcome = std::make_shared<Outcome>();
    for (int round = 0; round < wakeRounds; ++round) {
        wakeTimers_.push_back(loop_.postAfter(
            round * wakeRoundInterval, [weak, targets, outcome, last = round + 1 == wakeRounds] {
                auto self = weak.lock();
                if (!self)
                    return;
                for (const auto& target : targets)
                    for (const auto& card : target.cards) {
                        const auto packet = protocol::wakePacket(card);
                        for (const auto& address : target.addresses) {
                            if (auto error = self->sendWake_(address, packet))
                                outcome->errors.insert(*error);
                            else
                                ++outcome->sent[target.id];
                        }
                    }
                if (!last)
                    return;
                for (const auto& target : targets)
                    if (outcome->sent[target.id] == 0)
                        self->appendLog("⚠️ " + self->displayName(target.id, "學生") +
                                        " 的遠端開機封包都未送出：" +
                                        (outcome->errors.empty() ? std::string("未知原因")
                                                                 : *outcome->errors.begin()));
            }));
    }
    std::vector<std::string> ids;
    for (const auto& target : targets)
        ids.push_back(target.id);
    appendLog("已傳送遠端開機封包給 " + std::to_string(targets.size()) + " 台學生端" +
              (unknown.empty() ? std::string()
                               : "（" + std::to_string(unknown.size()) + " 台沒有網路卡位址）"));
    wakeTimers_.push_back(loop_.postAfter(wakeWatchSeconds, [weak, ids] {
        auto self = weak.lock();
        if (!self)
            return;
        std::size_t online = 0;
        for (const auto& id : ids)
            if (const StudentPeer* p = self->peer(id); p && p->isOnline)
                ++online;
        self->appendLog("遠端開機：" + std::to_string(ids.size()) + " 台中有 " +
                        std::to_string(online) + " 台在 2 分鐘內上線");
    }));
    // Timers that fired are dropped, so the list does not grow lesson after lesson.
    std::erase_if(wakeTimers_, [](const runtime::TimerHandle& t) { return !t.isActive(); });
}

}  // namespace kalvora::app
