#include "app/shell/shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

// Xlib's macro of the same name would shadow ours.
#undef Status

#include <string>

namespace kestrove::shell {

namespace {

// The modifier bits a shortcut is made of; the lock keys are not among them.
constexpr unsigned kShortcutModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// The modifier bit that Num Lock sets: Mod2 on every usual keymap, looked up
// in case the keymap puts it elsewhere.
unsigned num_lock_mask(Display* display) {
    const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    unsigned mask = 0;
    if (num_lock != 0) {
        if (XModifierKeymap* map = XGetModifierMapping(display)) {
            for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
                for (int k = 0; k < map->max_keypermod; ++k) {
                    if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock) {
                        mask = 1u << modifier;
                        break;
                    }
                }
            }
            XFreeModifiermap(map);
        }
    }
    return mask == 0 || mask == LockMask ? Mod2Mask : mask;
}

}  // namespace

struct GlobalShortcuts::X11 {
    Handler handler;
    GdkDisplay* display = nullptr;
    Display* xdisplay = nullptr;
    GdkWindow* root_window = nullptr;
    Window root = 0;
    unsigned num_lock = Mod2Mask;
    // Per shortcut, once grabbed: its key and modifiers.
    std::array<KeyCode, KeyRepeatFilter::kKeys> codes{};
    std::array<unsigned, KeyRepeatFilter::kKeys> modifiers{};
    std::array<bool, KeyRepeatFilter::kKeys> grabbed{};
    KeyRepeatFilter repeats;

    // The four variants of a grab: with and without Caps Lock and Num Lock,
    // which would otherwise make the grab miss.
    std::array<unsigned, 4> lock_variants() const { return {0u, LockMask, num_lock, LockMask | num_lock}; }

    void ungrab(KeyCode code, unsigned mods) {
        gdk_x11_display_error_trap_push(display);
        for (unsigned lock : lock_variants()) XUngrabKey(xdisplay, code, mods | lock, root);
        gdk_x11_display_error_trap_pop_ignored(display);
    }

    // Key events of the grabs reach the root window; everything else passes.
    static GdkFilterReturn on_event(GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* self = static_cast<X11*>(data);
        const auto* event = static_cast<const XEvent*>(native);
        if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
        const XKeyEvent& key = event->xkey;
        const unsigned held = key.state & kShortcutModifiers;
        for (std::size_t i = 0; i < kShortcuts.size(); ++i) {
            if (!self->grabbed[i] || self->codes[i] != key.keycode) continue;
            if (event->type == KeyPress) {
                // A press with other modifiers is not this shortcut.
                if (held != self->modifiers[i]) continue;
                if (self->repeats.press(i, key.time)) self->handler(kShortcuts[i], KeyState::pressed);
            } else {
                // The modifiers may be let go first: the key alone decides.
                if (self->repeats.release(i, key.time)) self->handler(kShortcuts[i], KeyState::released);
            }
            return GDK_FILTER_REMOVE;
        }
        return GDK_FILTER_CONTINUE;
    }
};

GlobalShortcuts::GlobalShortcuts(Handler handler) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
    x11_ = std::make_unique<X11>();
    x11_->handler = std::move(handler);
    x11_->display = display;
    x11_->xdisplay = GDK_DISPLAY_XDISPLAY(display);
    x11_->root_window = gdk_get_default_root_window();
    x11_->root = GDK_WINDOW_XID(x11_->root_window);
    x11_->num_lock = num_lock_mask(x11_->xdisplay);
    // Holding a key then sends presses without releases between them.
    Bool detectable = False;
    XkbSetDetectableAutoRepeat(x11_->xdisplay, True, &detectable);
    gdk_window_add_filter(x11_->root_window, &X11::on_event, x11_.get());
}

GlobalShortcuts::~GlobalShortcuts() {
    if (!x11_) return;
    gdk_window_remove_filter(x11_->root_window, &X11::on_event, x11_.get());
    for (std::size_t i = 0; i < kShortcuts.size(); ++i) {
        if (x11_->grabbed[i]) x11_->ungrab(x11_->codes[i], x11_->modifiers[i]);
    }
}

Status GlobalShortcuts::grab(std::size_t index) {
    const Shortcut& shortcut = kShortcuts.at(index);
    if (!x11_) return fail(shortcut.text() + " cannot be registered: global shortcuts need an X11 display");
    guint keyval = 0;
    GdkModifierType gdk_modifiers{};
    gtk_accelerator_parse(std::string(shortcut.accelerator).c_str(), &keyval, &gdk_modifiers);
    const KeyCode code = keyval == 0 ? 0 : XKeysymToKeycode(x11_->xdisplay, keyval);
    if (code == 0) return fail(shortcut.text() + " has no key on this keyboard");
    // GDK's Shift, Control, Alt and Super bits are X11's.
    const unsigned modifiers = static_cast<unsigned>(gdk_modifiers) & kShortcutModifiers;

    // A grab that another client holds is refused with BadAccess, which
    // arrives asynchronously: the trap waits for the server's answer.
    gdk_x11_display_error_trap_push(x11_->display);
    for (unsigned lock : x11_->lock_variants()) {
        XGrabKey(x11_->xdisplay, code, modifiers | lock, x11_->root, False, GrabModeAsync, GrabModeAsync);
    }
    if (gdk_x11_display_error_trap_pop(x11_->display) != 0) {
        x11_->ungrab(code, modifiers);
        return fail(shortcut.text() + " is taken by another application or cannot be grabbed");
    }
    x11_->codes[index] = code;
    x11_->modifiers[index] = modifiers;
    x11_->grabbed[index] = true;
    return {};
}

}  // namespace kestrove::shell
