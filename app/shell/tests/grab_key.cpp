// Test helper: holds an X11 key grab on the root window, as another
// application holding a global shortcut would, until it is ended.
// Usage: grab_key KEYSYM  (for example "s"; grabbed with Control+Shift and
// every combination of Caps Lock and Num Lock). Prints "grabbed" once the
// server has accepted the grab.
// Usage: grab_key --probe KEYSYM  exits 0 when another client already holds
// the key with Control+Shift (the grab is refused), 1 when it is free (the
// grab is let go at once): how a test waits until an application has taken
// its shortcuts.

#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

bool g_refused = false;

int note_refusal(Display*, XErrorEvent* event) {
    if (event->error_code == BadAccess) g_refused = true;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool probe = argc == 3 && std::strcmp(argv[1], "--probe") == 0;
    if (argc != 2 && !probe) {
        std::fprintf(stderr, "usage: %s [--probe] KEYSYM\n", argv[0]);
        return 2;
    }
    const char* key = argv[argc - 1];
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    const KeySym keysym = XStringToKeysym(key);
    const KeyCode code = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
    if (code == 0) {
        std::fprintf(stderr, "no key for %s\n", key);
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    if (probe) {
        XSetErrorHandler(note_refusal);
        XGrabKey(display, code, ControlMask | ShiftMask, root, False, GrabModeAsync, GrabModeAsync);
        XSync(display, False);
        if (!g_refused) {
            XUngrabKey(display, code, ControlMask | ShiftMask, root);
            XSync(display, False);
        }
        XCloseDisplay(display);
        return g_refused ? 0 : 1;
    }
    for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
        XGrabKey(display, code, ControlMask | ShiftMask | lock, root, False, GrabModeAsync, GrabModeAsync);
    }
    XSync(display, False);
    std::printf("grabbed\n");
    std::fflush(stdout);
    for (;;) pause();
}
