// A small X client of the tests that watches what injection does to the
// display: a window with the keyboard focus (by default input-only and the
// size of a 1080p screen) that records key and button events, plus pointer
// and keyboard state queries.
#pragma once

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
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

struct ObserverOptions {
    std::string display;  // empty: $DISPLAY
    int x = 0, y = 0;
    unsigned width = 1920, height = 1080;
    // A visible window of this colour, raised; none: an input-only one.
    std::optional<std::array<int, 3>> rgb;
};

class Observer {
public:
    // A core-protocol client: it reads keysyms from the core mapping, which
    // is what the injector changes. (Xlib's XKB path reloads only the
    // keysyms of changed keys, so a key bound for the first time can read as
    // NoSymbol when several changes queue up; toolkits reload the XKB map
    // whole and do not see this.) Not ok() when its window is not mapped
    // within 10 s.
    explicit Observer(const ObserverOptions& o = {}) : dpy_(open_core_display(o.display)) {
        if (!dpy_) return;
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
        unsigned long mask = CWOverrideRedirect | CWEventMask;
        if (o.rgb) {
            XColor c{};
            c.red = std::uint16_t((*o.rgb)[0] * 257), c.green = std::uint16_t((*o.rgb)[1] * 257),
            c.blue = std::uint16_t((*o.rgb)[2] * 257);
            XAllocColor(dpy_, DefaultColormap(dpy_, DefaultScreen(dpy_)), &c);
            a.background_pixel = c.pixel;
            mask |= CWBackPixel;
        }
        win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), o.x, o.y, o.width, o.height, 0, CopyFromParent,
                             o.rgb ? InputOutput : InputOnly, CopyFromParent, mask, &a);
        XMapRaised(dpy_, win_);
        XFlush(dpy_);
        bool mapped = false;
        ql_test::eventually(
            [&] {
                while (!mapped && XPending(dpy_) > 0) {
                    XEvent ev;
                    XNextEvent(dpy_, &ev);
                    mapped = ev.type == MapNotify;
                }
                return mapped;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(10));
        if (!mapped) {
            XCloseDisplay(dpy_);
            dpy_ = nullptr;
            return;
        }
        XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
        XSync(dpy_, False);
    }
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;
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
    // Waits (up to `limit`) until `done` holds for all that arrived so far;
    // keeps it.
    template <class P>
    std::vector<Seen> until(P done, std::chrono::milliseconds limit) {
        ql_test::eventually(
            [&] {
                pump();
                return done(seen_);
            },
            limit, std::chrono::milliseconds(20));
        return seen_;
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
    static Display* open_core_display(const std::string& name) {
        XkbIgnoreExtension(True);
        Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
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
