// A small X client of the tests that watches what injection does to the
// display: a full-screen window with the keyboard focus that records key and
// button events, plus pointer and keyboard state queries.
#pragma once

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "ql_test/poll.hpp"

namespace ql_test {

struct Seen {
    int type;           // KeyPress, KeyRelease, ButtonPress, ButtonRelease
    unsigned detail;    // keycode or button
    KeySym sym;         // keys: as the client reads it
    unsigned state;     // modifier mask at the event
    int x, y;           // buttons: root position
};

class Observer {
public:
    // A core-protocol client: it reads keysyms from the core mapping, which
    // is what the injector changes. (Xlib's XKB path reloads only the
    // keysyms of changed keys, so a key bound for the first time can read as
    // NoSymbol when several changes queue up; toolkits reload the XKB map
    // whole and do not see this.)
    Observer() : dpy_(open_core_display()) {
        if (!dpy_) return;
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
        win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1920, 1080, 0, CopyFromParent, InputOnly,
                             CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
        XMapWindow(dpy_, win_);
        for (XEvent ev;;) {
            XNextEvent(dpy_, &ev);
            if (ev.type == MapNotify) break;
        }
        XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
        XSync(dpy_, False);
    }
    ~Observer() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }
    Display* dpy() const { return dpy_; }

    void pump() {
        while (XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == MappingNotify) {
                XRefreshKeyboardMapping(&ev.xmapping);
            } else if (ev.type == KeyPress || ev.type == KeyRelease) {
                char buf[16];
                KeySym sym = NoSymbol;
                XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
                seen_.push_back({ev.type, ev.xkey.keycode, sym, ev.xkey.state, 0, 0});
            } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
                seen_.push_back(
                    {ev.type, ev.xbutton.button, NoSymbol, ev.xbutton.state, ev.xbutton.x_root, ev.xbutton.y_root});
            }
        }
    }
    // Waits for at least n events and a quiet moment after them.
    std::vector<Seen> take(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        ql_test::eventually(
            [&] {
                pump();
                return seen_.size() >= n;
            },
            timeout);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pump();
        return std::exchange(seen_, {});
    }
    std::pair<int, int> pointer() {
        Window r, c;
        int rx = -1, ry = -1, wx, wy;
        unsigned mask;
        XQueryPointer(dpy_, DefaultRootWindow(dpy_), &r, &c, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }
    bool held(KeySym sym) {
        char keys[32];
        XQueryKeymap(dpy_, keys);
        KeyCode kc = XKeysymToKeycode(dpy_, sym);
        return kc && ((keys[kc / 8] >> (kc % 8)) & 1);
    }

private:
    static Display* open_core_display() {
        XkbIgnoreExtension(True);
        Display* d = XOpenDisplay(nullptr);
        XkbIgnoreExtension(False);
        return d;
    }

    Display* dpy_;
    Window win_ = 0;
    std::vector<Seen> seen_;
};

inline std::vector<KeySym> pressed_syms(const std::vector<Seen>& seen) {
    std::vector<KeySym> out;
    for (const auto& s : seen)
        if (s.type == KeyPress) out.push_back(s.sym);
    return out;
}

inline std::size_t presses(const std::vector<Seen>& seen) {
    return std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.type == KeyPress; });
}

// Whether the server holds no key and no pointer button down at all.
inline bool nothing_held(Display* dpy) {
    char keys[32];
    XQueryKeymap(dpy, keys);
    Window r, c;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &r, &c, &rx, &ry, &wx, &wy, &mask);
    return std::all_of(std::begin(keys), std::end(keys), [](char k) { return k == 0; }) &&
           (mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)) == 0;
}

}  // namespace ql_test
