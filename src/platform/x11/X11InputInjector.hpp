#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/X11Connection.hpp"

namespace kalvora::platform {

// The teacher's pointer and keys on a student's X screen, through the XTEST extension: what a
// real mouse and keyboard would do, to whatever window has the pointer or the focus. Keys are
// given as keysyms and pressed on the keycode that carries them in this server's keyboard map
// (keysyms no key carries are dropped). Not thread-safe: one owner.
class X11InputInjector {
  public:
    // Nothing when the display cannot be opened or has no XTEST.
    static std::unique_ptr<X11InputInjector> open(const std::string& displayName);
    ~X11InputInjector();

    // Absolute root-window pixels.
    void move(int x, int y);
    void button(std::uint8_t number, bool down);
    // False when no key of this keyboard carries the keysym.
    bool key(std::uint32_t keysym, bool down);
    void flush();
    // The root window's size, for mapping a whole-screen position.
    std::pair<int, int> screenSize() const;

  private:
    explicit X11InputInjector(std::unique_ptr<X11Connection> connection);
    std::optional<std::uint8_t> keycodeOf(std::uint32_t keysym);
    void loadKeyboardMap();

    std::unique_ptr<X11Connection> connection_;
    std::uint8_t minKeycode_ = 8;
    int keysymsPerKeycode_ = 0;
    std::vector<std::uint32_t> keysyms_;  // the server's map, keycode by keycode
};

}  // namespace kalvora::platform
