#include "student/AgentMessages.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "protocol/JsonLimits.hpp"

namespace kalvora::student::agentwire {

using nlohmann::json;

namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// A typed reader over one decoded object: every accessor fails the whole packet on a missing
// field or a wrong type, instead of defaulting it.
class Fields {
  public:
    explicit Fields(const json& object) : object_(object) {}
    bool ok() const { return ok_; }

    // A field newer than the first version: absent reads as false.
    bool optionalFlag(const char* key) {
        const auto* v = find(key);
        if (v == nullptr)
            return false;
        if (!v->is_boolean())
            return fail();
        return v->get<bool>();
    }
    bool flag(const char* key) {
        const auto* v = find(key);
        if (v == nullptr || !v->is_boolean())
            return fail();
        return v->get<bool>();
    }
    std::string text(const char* key) {
        const auto* v = find(key);
        if (v == nullptr || !v->is_string() ||
            v->get_ref<const std::string&>().size() > maxTextBytes)
            return fail(), std::string();
        return v->get<std::string>();
    }
    std::uint64_t number(const char* key,
                         std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
        const auto* v = find(key);
        if (v == nullptr || !v->is_number_unsigned() || v->get<std::uint64_t>() > max)
            return fail(), 0;
        return v->get<std::uint64_t>();
    }
    // A number newer than the first version: absent reads as 0.
    std::uint64_t optionalNumber(const char* key) { return find(key) == nullptr ? 0 : number(key); }
    template <std::size_t N>
    std::array<std::uint64_t, N> numbers(const char* key, std::uint64_t max) {
        std::array<std::uint64_t, N> out{};
        const auto* v = find(key);
        if (v == nullptr || !v->is_array() || v->size() != N)
            return fail(), out;
        for (std::size_t i = 0; i < N; ++i) {
            const auto& e = (*v)[i];
            if (!e.is_number_unsigned() || e.get<std::uint64_t>() > max)
                return fail(), out;
            out[i] = e.get<std::uint64_t>();
        }
        return out;
    }

  private:
    const json* find(const char* key) const {
        const auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }
    bool fail() {
        ok_ = false;
        return false;
    }
    const json& object_;
    bool ok_ = true;
};

// A picture larger than 8K in either direction is not the teacher's screen.
constexpr std::uint64_t maxPictureSide = 8192;
constexpr std::uint64_t maxPictureBytes = maxPictureSide * maxPictureSide * 2;

bool planesInside(const Picture& p) {
    if (p.width <= 0 || p.height <= 0 || p.bytes > maxPictureBytes)
        return false;
    for (int plane = 0; plane < 3; ++plane) {
        const std::uint64_t rows = plane == 0 ? p.height : (p.height + 1) / 2;
        const std::uint64_t width = plane == 0 ? p.width : (p.width + 1) / 2;
        const auto stride = static_cast<std::uint64_t>(p.strides[plane]);
        if (stride < width || std::uint64_t{p.offsets[plane]} + stride * rows > p.bytes)
            return false;
    }
    return true;
}

std::string dump(const json& object) {
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

json parsed(std::string_view packet) {
    if (packet.size() > maxPacketBytes)
        return json(json::value_t::discarded);
    auto object = protocol::JsonLimits::parseBounded(packet, maxPacketBytes);
    if (!object.is_object() || !object.contains("t") || !object["t"].is_string())
        return json(json::value_t::discarded);
    return object;
}

}  // namespace

std::string encode(const ServiceMessage& message) {
    return dump(std::visit(
        Overloaded{
            [](const ScreenState& s) {
                return json{{"t", "state"},
                            {"locked", s.locked},
                            {"lockText", s.lockText},
                            {"viewer", s.viewerOpen},
                            {"viewerStatus", s.viewerStatus},
                            {"teacher", s.teacherConnected},
                            {"teacherDetail", s.teacherDetail},
                            {"adminPassword", s.adminPasswordSet},
                            {"watched", s.watched},
                            {"shown", s.shownToClass},
                            {"lockEnds", s.lockEndsAt}};
            },
            [](const Ping& p) {
                return json{{"t", "ping"}, {"seq", p.sequence}};
            },
            [](const Picture& p) {
                return json{{"t", "picture"},       {"w", p.width},         {"h", p.height},
                            {"strides", p.strides}, {"offsets", p.offsets}, {"bytes", p.bytes}};
            },
            [](const Launch& l) {
                return json{{"t", "launch"},
                            {"id", l.request},
                            {"identifier", l.identifier},
                            {"web", l.webAddress}};
            },
            [](const Notice& n) {
                return json{{"t", "message"}, {"from", n.from}, {"text", n.text}};
            },
            [](const UnlockAnswer& a) {
                return json{{"t", "unlockAnswer"}, {"unlocked", a.unlocked}, {"text", a.text}};
            },
            [](const Input& i) {
                // The command's own payload, typed: the same reader reads both.
                json j = json::parse(protocol::RemoteInput{i.events}.encoded().value_or(R"({"e":[]})"));
                j["t"] = "input";
                return j;
            },
            [](const Watch& w) {
                return json{{"t", "watch"},
                            {"mode", std::string(protocol::word(w.request.mode))},
                            {"keyframe", w.request.keyframe},
                            {"shown", w.request.shownToClass}};
            }},
        message));
}

std::string encode(const AgentMessage& message) {
    return dump(std::visit(
        Overloaded{
            [](const Hello& h) {
                return json{{"t", "hello"},
                            {"version", h.version},
                            {"xauthority", h.xauthority},
                            {"waylandDisplay", h.waylandDisplay},
                            {"sessionBus", h.sessionBus}};
            },
            [](const Pong& p) {
                return json{{"t", "pong"}, {"seq", p.sequence}};
            },
            [](const UnlockRequest& r) {
                return json{{"t", "unlock"}, {"password", r.password}};
            },
            [](const Launched& l) {
                return json{{"t", "launched"}, {"id", l.request}, {"ok", l.ok}, {"text", l.text}};
            },
            [](const ScreenFrame& f) {
                return json{{"t", "screenFrame"}, {"bytes", f.bytes}};
            },
            [](const WatchState& w) {
                return json{{"t", "watchState"}, {"screen", std::string(protocol::word(w.screen))}};
            }},
        message));
}

std::optional<ServiceMessage> decodeServiceMessage(std::string_view packet) {
    const json object = parsed(packet);
    if (object.is_discarded())
        return std::nullopt;
    const auto& type = object["t"].get_ref<const std::string&>();
    Fields f(object);
    std::optional<ServiceMessage> out;
    if (type == "state") {
        ScreenState s;
        s.locked = f.flag("locked");
        s.lockText = f.text("lockText");
        s.viewerOpen = f.flag("viewer");
        s.viewerStatus = f.text("viewerStatus");
        s.teacherConnected = f.flag("teacher");
        s.teacherDetail = f.text("teacherDetail");
        s.adminPasswordSet = f.flag("adminPassword");
        s.watched = f.optionalFlag("watched");
        s.shownToClass = f.optionalFlag("shown");
        s.lockEndsAt = f.optionalNumber("lockEnds");
        out = s;
    } else if (type == "ping") {
        out = Ping{f.number("seq")};
    } else if (type == "picture") {
        Picture p;
        p.width = static_cast<int>(f.number("w", maxPictureSide));
        p.height = static_cast<int>(f.number("h", maxPictureSide));
        const auto strides = f.numbers<3>("strides", maxPictureSide * 4);
        const auto offsets = f.numbers<3>("offsets", maxPictureBytes);
        for (int i = 0; i < 3; ++i) {
            p.strides[i] = static_cast<int>(strides[i]);
            p.offsets[i] = static_cast<std::uint32_t>(offsets[i]);
        }
        p.bytes = f.number("bytes", maxPictureBytes);
        if (f.ok() && !planesInside(p))
            return std::nullopt;
        out = p;
    } else if (type == "launch") {
        Launch l;
        l.request = f.number("id");
        l.identifier = f.text("identifier");
        l.webAddress = f.optionalFlag("web");
        out = l;
    } else if (type == "message") {
        Notice n;
        n.from = f.text("from");
        n.text = f.text("text");
        out = n;
    } else if (type == "unlockAnswer") {
        UnlockAnswer a;
        a.unlocked = f.flag("unlocked");
        a.text = f.text("text");
        out = a;
    } else if (type == "input") {
        const auto input = protocol::RemoteInput::decode(std::string(packet));
        if (!input)
            return std::nullopt;
        out = Input{input->events};
    } else if (type == "watch") {
        Watch w;
        w.request.keyframe = f.flag("keyframe");
        w.request.shownToClass = f.optionalFlag("shown");
        const auto mode = f.text("mode");
        bool known = false;
        for (const auto candidate :
             {protocol::WatchMode::off, protocol::WatchMode::thumbnail, protocol::WatchMode::view})
            if (protocol::word(candidate) == mode) {
                w.request.mode = candidate;
                known = true;
            }
        if (f.ok() && !known)
            return std::nullopt;
        out = w;
    }
    if (!f.ok())
        return std::nullopt;
    return out;
}

std::optional<AgentMessage> decodeAgentMessage(std::string_view packet) {
    const json object = parsed(packet);
    if (object.is_discarded())
        return std::nullopt;
    const auto& type = object["t"].get_ref<const std::string&>();
    Fields f(object);
    std::optional<AgentMessage> out;
    if (type == "hello") {
        Hello h;
        h.version = static_cast<int>(f.number("version", 1000));
        h.xauthority = f.text("xauthority");
        h.waylandDisplay = f.text("waylandDisplay");
        h.sessionBus = f.text("sessionBus");
        out = h;
    } else if (type == "pong") {
        out = Pong{f.number("seq")};
    } else if (type == "unlock") {
        out = UnlockRequest{f.text("password")};
    } else if (type == "launched") {
        Launched l;
        l.request = f.number("id");
        l.ok = f.flag("ok");
        l.text = f.text("text");
        out = l;
    } else if (type == "screenFrame") {
        out = ScreenFrame{f.number("bytes", protocol::StudentScreenPacket::maxViewBytes)};
    } else if (type == "watchState") {
        const auto word = f.text("screen");
        std::optional<protocol::StudentState::Screen> screen;
        for (int i = 0; i <= static_cast<int>(protocol::StudentState::Screen::failed); ++i)
            if (protocol::word(static_cast<protocol::StudentState::Screen>(i)) == word)
                screen = static_cast<protocol::StudentState::Screen>(i);
        if (f.ok() && !screen)
            return std::nullopt;
        out = WatchState{screen.value_or(protocol::StudentState::Screen::idle)};
    }
    if (!f.ok())
        return std::nullopt;
    return out;
}

}  // namespace kalvora::student::agentwire
