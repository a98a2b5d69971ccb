// Test helper: holds an X11 key grab on the root window, as another
// application holding a global shortcut would, until it is ended.
// Usage: grab_key KEYSYM  (for example "s"; grabbed with Control+Shift and
// every combination of Caps Lock and Num Lock). Prints "grabbed" once the
// server has accepted the grab.

#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s KEYSYM\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    const KeySym keysym = XStringToKeysym(argv[1]);
    const KeyCode code = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
    if (code == 0) {
        std::fprintf(stderr, "no key for %s\n", argv[1]);
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
        XGrabKey(display, code, ControlMask | ShiftMask | lock, root, False, GrabModeAsync, GrabModeAsync);
    }
    XSync(display, False);
    std::printf("grabbed\n");
    std::fflush(stdout);
    for (;;) pause();
}
