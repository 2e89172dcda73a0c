#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace kalvora::runtime {

// A change notification with any number of observers, used on one thread (the controller's main
// loop). Observers may connect or disconnect others while a notification runs; those changes
// take effect from the next notification.
template <typename... Args>
class Signal {
public:
    using Slot = std::function<void(Args...)>;
    using Connection = std::uint64_t;

    Connection connect(Slot slot) {
        const Connection id = ++lastId_;
        slots_.emplace(id, std::move(slot));
        return id;
    }
    void disconnect(Connection id) { slots_.erase(id); }

    void emit(Args... args) const {
        const auto snapshot = slots_;
        for (const auto& [id, slot] : snapshot) slot(args...);
    }

private:
    Connection lastId_ = 0;
    std::map<Connection, Slot> slots_;
};

}  // namespace kalvora::runtime
