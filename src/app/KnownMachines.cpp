/*
 * Keeps a roster of machines (name, network cards, last address and last seen time) as one JSON
 * array under a single key of its own settings file. The constructor creates the file's folder,
 * opens the store and loads; load parses leniently, and remember merges a report into the stored
 * entry of the same name and writes the whole list back. mutex_ guards machines_, and remember
 * calls save while holding it. Names are unique and the list holds at most capacity entries, the
 * least recently seen being dropped first.
 */
#include "app/KnownMachines.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "runtime/Paths.hpp"
#include "runtime/PeerText.hpp"
#include "runtime/SettingsStore.hpp"

namespace kalvora::app {

using nlohmann::json;

namespace {

constexpr std::string_view machinesKey = "kalvora.machines";

// Broadcast and lastAddress are written only when present, and fromJson leaves them empty when
// absent.
json toJson(const KnownMachines::Machine& m) {
    json cards = json::array();
    for (const auto& card : m.cards) {
        json c = {{"mac", card.mac}, {"wireless", card.wireless}};
        if (card.broadcast)
            c["broadcast"] = *card.broadcast;
        cards.push_back(std::move(c));
    }
    json j = {{"name", m.name}, {"cards", std::move(cards)}, {"lastSeen", m.lastSeen}};
    if (m.lastAddress)
        j["lastAddress"] = *m.lastAddress;
    return j;
}

// A record that is not what this program writes is skipped, field by field where it can be.
std::optional<KnownMachines::Machine> fromJson(const json& j) {
    // A record without a string name is dropped whole, since the name is the key.
    if (!j.is_object() || !j.contains("name") || !j["name"].is_string())
        return std::nullopt;
    KnownMachines::Machine m;
    // The name is cut to printable text of at most maxNameBytes; a name empty after that drops the
    // record.
    m.name =
        runtime::PeerText::printable(j["name"].get<std::string>(), runtime::PeerText::maxNameBytes);
    if (m.name.empty())
        return std::nullopt;
    if (j.contains("cards") && j["cards"].is_array())
        for (const auto& c : j["cards"]) {
            if (!c.is_object() || !c.contains("mac") || !c["mac"].is_string())
                continue;
            // A card with an unparseable address, or past maxNetworkCards, is skipped; the address
            // is stored in hardwareAddressText form, so differently written copies of one address
            // compare equal.
            const auto address = protocol::parseHardwareAddress(c["mac"].get<std::string>());
            if (!address || m.cards.size() == protocol::maxNetworkCards)
                continue;
            protocol::NetworkCard card{protocol::hardwareAddressText(*address), false,
                                       std::nullopt};
            // Wireless defaults to false when missing or not a boolean.
            if (c.contains("wireless") && c["wireless"].is_boolean())
                card.wireless = c["wireless"].get<bool>();
            if (c.contains("broadcast") && c["broadcast"].is_string())
                card.broadcast = protocol::ipv4Text(c["broadcast"].get<std::string>());
            m.cards.push_back(std::move(card));
        }
    if (j.contains("lastAddress") && j["lastAddress"].is_string())
        m.lastAddress = protocol::ipv4Text(j["lastAddress"].get<std::string>());
    if (j.contains("lastSeen") && j["lastSeen"].is_number())
        m.lastSeen = j["lastSeen"].get<double>();
    return m;
}

}  // namespace

std::filesystem::path KnownMachines::standardFile() {
    return runtime::Paths::stateDir() / "machines.json";
}

KnownMachines::KnownMachines(std::filesystem::path file) {
    // Names and addresses of the class: the folder is the owner's alone.
    runtime::Paths::ensurePrivateDirectory(file.parent_path());
    store_ = std::make_unique<runtime::SettingsStore>(std::move(file));
    load();
}

KnownMachines::~KnownMachines() = default;

void KnownMachines::load() {
    std::lock_guard lock(mutex_);
    machines_.clear();
    const auto text = store_->string(machinesKey);
    if (!text)
        return;
    // Parsed without exceptions, so corrupt text gives a non-array and an empty roster instead of
    // an error.
    const json list = json::parse(*text, nullptr, false);
    if (!list.is_array())
        return;
    for (const auto& entry : list) {
        auto m = fromJson(entry);
        // The first record of a name wins; later duplicates and records past capacity are skipped.
        if (!m || machines_.size() == capacity ||
            std::any_of(machines_.begin(), machines_.end(),
                        [&](const Machine& known) { return known.name == m->name; }))
            continue;
        machines_.push_back(std::move(*m));
    }
}

// Takes no lock itself: it is called from remember with mutex_ held.
bool KnownMachines::save() {
    json list = json::array();
    for (const auto& m : machines_)
        list.push_back(toJson(m));
    return store_->setString(machinesKey, list.dump());
}

std::vector<KnownMachines::Machine> KnownMachines::machines() const {
    std::lock_guard lock(mutex_);
    return machines_;
}

std::optional<KnownMachines::Machine> KnownMachines::machine(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const auto& m : machines_)
        if (m.name == name)
            return m;
    return std::nullopt;
}

// Cards stored before but missing from the report are kept up to maxNetworkCards, and a missing
// lastAddress keeps the stored one; e.g. stored cards A,B and reported A,C become A,C,B.
bool KnownMachines::remember(Machine machine) {
    std::lock_guard lock(mutex_);
    auto known = std::find_if(machines_.begin(), machines_.end(),
                              [&](const Machine& m) { return m.name == machine.name; });
    if (known != machines_.end()) {
        for (const auto& card : known->cards) {
            const bool told = std::any_of(machine.cards.begin(), machine.cards.end(),
                                          [&](const auto& c) { return c.mac == card.mac; });
            if (!told && machine.cards.size() < protocol::maxNetworkCards)
                machine.cards.push_back(card);
        }
        if (!machine.lastAddress)
            machine.lastAddress = known->lastAddress;
        // A report that changes nothing returns true without writing the file.
        if (*known == machine)
            return true;
        *known = std::move(machine);
    } else {
        // A new name on a full list evicts the entry with the smallest lastSeen.
        if (machines_.size() == capacity) {
            machines_.erase(std::min_element(
                machines_.begin(), machines_.end(),
                [](const Machine& a, const Machine& b) { return a.lastSeen < b.lastSeen; }));
        }
        machines_.push_back(std::move(machine));
    }
    // The result is whether the store wrote the list; machines_ is already changed either way.
    return save();
}

}  // namespace kalvora::app
