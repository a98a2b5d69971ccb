#pragma once

// The three system-wide shortcuts as X11 key grabs of our own on the root
// window. A held key makes one press, however long it is held: the
// keyboard's auto-repeat is filtered out. The header carries no
// X11 or GTK types, so the repeat filter is tested without a display.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "app/shell/actions.hpp"
#include "core/error.hpp"

namespace kestrove::shell {

// Turns the key events of the grabbed shortcuts into one press per
// physical press. Auto-repeat reaches us in one of two forms:
// with detectable auto-repeat, a press of a key that is already down; without
// it, a release immediately followed by a press with the same server time.
// The second form is recognised when the press arrives: the release before
// it has already been passed on, so a repeat there makes one extra release,
// which does nothing.
class KeyRepeatFilter {
public:
    static constexpr std::size_t kKeys = kShortcuts.size();

    // True when this press is a new physical press of shortcut `index`.
    bool press(std::size_t index, std::uint64_t time) {
        Key& key = keys_[index];
        const bool repeat = key.down || (key.released && key.released_at == time);
        key.down = true;
        key.released = false;
        return !repeat;
    }

    // True when the key was down: the release of a physical press.
    bool release(std::size_t index, std::uint64_t time) {
        Key& key = keys_[index];
        const bool was_down = key.down;
        key.down = false;
        key.released = true;
        key.released_at = time;
        return was_down;
    }

private:
    struct Key {
        bool down = false;
        bool released = false;
        std::uint64_t released_at = 0;
    };
    std::array<Key, kKeys> keys_{};
};

// The grabs of `kShortcuts` on the default GDK display. Main thread only.
class GlobalShortcuts {
public:
    // Called on the main thread once per physical press of a grabbed
    // shortcut, and for its releases.
    using Handler = std::function<void(const Shortcut&, KeyState)>;

    explicit GlobalShortcuts(Handler handler);
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    // Grabs `kShortcuts[index]` with every combination of Caps Lock and Num
    // Lock. Fails with the cause when the display is not X11 or the grab is
    // refused (another client holds it); a refused shortcut keeps no grab.
    Status grab(std::size_t index);

private:
    struct X11;
    std::unique_ptr<X11> x11_;
};

}  // namespace kestrove::shell
