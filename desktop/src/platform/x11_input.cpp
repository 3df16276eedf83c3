#include "platform/x11_input.hpp"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <utility>
#include <thread>
#include <vector>

#include "platform/keymap.hpp"
#include "platform/x11_connection.hpp"

namespace quorlink_desktop::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Spare keycodes used for text, taken from the top of the empty ones. Several,
// so that a character's binding survives until the client has read it.
constexpr std::size_t spare_pool_size = 8;
// A spare keycode is bound anew no sooner than this after its last binding,
// so that a long text cannot overtake the client reading the mapping.
constexpr auto spare_reuse_gap = std::chrono::milliseconds(100);

struct ModGroup {
    KeySym left, right;
};
constexpr std::array<ModGroup, 4> mod_groups{{
    {XK_Super_L, XK_Super_R},
    {XK_Shift_L, XK_Shift_R},
    {XK_Alt_L, XK_Alt_R},
    {XK_Control_L, XK_Control_R},
}};

bool wanted(const XModifiers& m, std::size_t group) {
    switch (group) {
        case 0: return m.super;
        case 1: return m.shift;
        case 2: return m.alt;
        default: return m.control;
    }
}

struct Spare {
    KeyCode code;
    bool bound = false;
    Clock::time_point bound_at{};
};

}  // namespace

struct X11Input::Impl {
    std::unique_ptr<XConnection> conn;
    Window root = 0;
    int screen = 0;
    int width = 0, height = 0;
    std::vector<Spare> spares;
    std::size_t next_spare = 0;
    // What this connection holds down: X keeps it pressed until it is let go.
    std::set<KeyCode> held;
    std::set<unsigned> held_buttons;

    Display* dpy() const { return conn->dpy(); }

    ~Impl() {
        if (!conn->lost()) {
            // Nothing of ours stays pressed once we go.
            release_all();
            release_spares(std::chrono::milliseconds(0));
            XSync(dpy(), False);
        }
    }

    void release_all() {
        for (KeyCode kc : std::set<KeyCode>(held)) fake_key(kc, false);
        for (unsigned b : std::exchange(held_buttons, {})) XTestFakeButtonEvent(dpy(), b, False, CurrentTime);
    }

    bool is_modifier_keycode(KeyCode kc) const {
        for (std::size_t g = 0; g < mod_groups.size(); ++g)
            for (KeyCode m : group_keycodes(g))
                if (m == kc) return true;
        return false;
    }

    void read_size() {
        XWindowAttributes wa{};
        if (XGetWindowAttributes(dpy(), root, &wa)) {
            width = wa.width;
            height = wa.height;
        }
    }

    // Keeps Xlib's keymap and the screen size current.
    void drain_events() {
        while (!conn->lost() && XPending(dpy()) > 0) {
            XEvent ev;
            XNextEvent(dpy(), &ev);
            if (ev.type == MappingNotify) {
                XRefreshKeyboardMapping(&ev.xmapping);
            } else if (ev.type == ConfigureNotify && ev.xconfigure.window == root) {
                width = ev.xconfigure.width;
                height = ev.xconfigure.height;
            }
        }
    }

    void find_spares() {
        int min_kc = 0, max_kc = 0;
        XDisplayKeycodes(dpy(), &min_kc, &max_kc);
        int per = 0;
        KeySym* map = XGetKeyboardMapping(dpy(), KeyCode(min_kc), max_kc - min_kc + 1, &per);
        if (!map) return;
        for (int kc = max_kc; kc >= min_kc && spares.size() < spare_pool_size; --kc) {
            const KeySym* syms = map + std::size_t(kc - min_kc) * per;
            if (std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; }))
                spares.push_back(Spare{KeyCode(kc)});
        }
        XFree(map);
    }

    std::vector<KeyCode> group_keycodes(std::size_t g) const {
        std::vector<KeyCode> out;
        for (KeySym s : {mod_groups[g].left, mod_groups[g].right}) {
            KeyCode kc = XKeysymToKeycode(dpy(), s);
            if (kc && std::find(out.begin(), out.end(), kc) == out.end()) out.push_back(kc);
        }
        return out;
    }

    std::array<char, 32> held_keys() const {
        std::array<char, 32> keys{};
        XQueryKeymap(dpy(), keys.data());
        return keys;
    }

    static bool is_down(const std::array<char, 32>& keys, KeyCode kc) { return (keys[kc / 8] >> (kc % 8)) & 1; }

    void fake_key(KeyCode kc, bool down) {
        XTestFakeKeyEvent(dpy(), kc, down ? True : False, CurrentTime);
        if (down) held.insert(kc);
        else held.erase(kc);
    }

    void reconcile(const XModifiers& mods) {
        auto keys = held_keys();
        for (std::size_t g = 0; g < mod_groups.size(); ++g) {
            auto codes = group_keycodes(g);
            if (codes.empty()) continue;
            bool held = std::any_of(codes.begin(), codes.end(), [&](KeyCode kc) { return is_down(keys, kc); });
            if (wanted(mods, g) && !held) {
                fake_key(codes.front(), true);
            } else if (!wanted(mods, g) && held) {
                for (KeyCode kc : codes)
                    if (is_down(keys, kc)) fake_key(kc, false);
            }
        }
    }

    std::vector<KeyCode> release_held_modifiers() {
        std::vector<KeyCode> released;
        auto keys = held_keys();
        for (std::size_t g = 0; g < mod_groups.size(); ++g)
            for (KeyCode kc : group_keycodes(g))
                if (is_down(keys, kc)) {
                    fake_key(kc, false);
                    released.push_back(kc);
                }
        return released;
    }

    void bind(KeyCode kc, KeySym sym) {
        // Two identical keysyms: a lone one would be read as the lower-case
        // half of a letter pair.
        KeySym syms[2] = {sym, sym};
        XChangeKeyboardMapping(dpy(), kc, 2, syms, 1);
    }

    void release_spares(std::chrono::milliseconds age) {
        auto now = Clock::now();
        bool changed = false;
        for (auto& s : spares) {
            if (s.bound && now - s.bound_at >= age) {
                bind(s.code, NoSymbol);
                s.bound = false;
                changed = true;
            }
        }
        if (changed) XFlush(dpy());
    }
};

X11Input::X11Input(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Input::~X11Input() = default;

rc_net::Result<std::unique_ptr<X11Input>> X11Input::open() {
    auto conn = XConnection::open();
    if (!conn) return std::unexpected(conn.error());
    auto impl = std::make_unique<Impl>();
    impl->conn = std::move(*conn);
    Display* dpy = impl->dpy();
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor))
        return rc_net::fail("X display \"{}\" has no XTEST extension", impl->conn->name());
    impl->screen = DefaultScreen(dpy);
    impl->root = RootWindow(dpy, impl->screen);
    XSelectInput(dpy, impl->root, StructureNotifyMask);
    impl->read_size();
    impl->find_spares();
    return std::unique_ptr<X11Input>(new X11Input(std::move(impl)));
}

bool X11Input::lost() const { return impl_->conn->lost(); }

void X11Input::move_to(double fx, double fy) {
    Impl& s = *impl_;
    s.drain_events();
    if (s.width <= 0 || s.height <= 0) return;
    auto to_pixel = [](double f, int extent) {
        if (!std::isfinite(f)) f = 0;
        f = std::clamp(f, 0.0, 1.0);
        return std::min(static_cast<int>(std::floor(f * extent)), extent - 1);
    };
    XTestFakeMotionEvent(s.dpy(), s.screen, to_pixel(fx, s.width), to_pixel(fy, s.height), CurrentTime);
}

void X11Input::button(unsigned number, bool down) {
    XTestFakeButtonEvent(impl_->dpy(), number, down ? True : False, CurrentTime);
    if (down) impl_->held_buttons.insert(number);
    else impl_->held_buttons.erase(number);
}

void X11Input::release_held() {
    Impl& s = *impl_;
    if (s.conn->lost()) return;
    s.release_all();
    XSync(s.dpy(), False);
}

bool X11Input::holds_repeating_keys() const {
    const Impl& s = *impl_;
    if (s.conn->lost()) return false;
    return std::any_of(s.held.begin(), s.held.end(), [&](KeyCode kc) { return !s.is_modifier_keycode(kc); });
}

void X11Input::release_repeating_keys() {
    Impl& s = *impl_;
    if (s.conn->lost()) return;
    for (KeyCode kc : std::set<KeyCode>(s.held))
        if (!s.is_modifier_keycode(kc)) s.fake_key(kc, false);
    XFlush(s.dpy());
}

void X11Input::key(std::uint32_t keysym, bool down, XModifiers mods) {
    Impl& s = *impl_;
    s.drain_events();
    KeyCode kc = keysym ? XKeysymToKeycode(s.dpy(), keysym) : 0;
    bool is_modifier = std::any_of(mod_groups.begin(), mod_groups.end(),
                                   [&](const ModGroup& g) { return keysym == g.left || keysym == g.right; });
    if (kc == 0 && is_modifier) {
        // A layout without this side's key (Alt_R is often ISO_Level3_Shift):
        // the other side stands in.
        for (const auto& g : mod_groups)
            if (keysym == g.left || keysym == g.right)
                kc = XKeysymToKeycode(s.dpy(), keysym == g.left ? g.right : g.left);
    }
    if (kc == 0) return;
    if (is_modifier) {
        auto keys = s.held_keys();
        if (Impl::is_down(keys, kc) != down) s.fake_key(kc, down);
        s.reconcile(mods);
        return;
    }
    s.reconcile(mods);
    s.fake_key(kc, down);
}

void X11Input::type_text(std::u32string_view text, const std::function<bool()>& stop) {
    Impl& s = *impl_;
    s.drain_events();
    if (s.spares.empty()) return;
    std::vector<KeyCode> released;
    bool first = true;
    bool stopped = false;
    for (char32_t cp : text) {
        if (stop && stop()) {
            stopped = true;
            break;
        }
        KeySym sym = keysym_for_codepoint(cp);
        if (sym == 0) continue;
        if (first) {
            released = s.release_held_modifiers();
            first = false;
        }
        Spare& sp = s.spares[s.next_spare];
        s.next_spare = (s.next_spare + 1) % s.spares.size();
        if (sp.bound) {
            XFlush(s.dpy());
            std::this_thread::sleep_until(sp.bound_at + spare_reuse_gap);
        }
        s.bind(sp.code, sym);
        // The server must hold the new mapping before the key goes down.
        XSync(s.dpy(), False);
        s.fake_key(sp.code, true);
        s.fake_key(sp.code, false);
        sp.bound = true;
        sp.bound_at = Clock::now();
    }
    // A stopped text's session is over: its modifiers stay up rather than
    // being pressed again for nobody.
    if (!stopped)
        for (KeyCode kc : released) s.fake_key(kc, true);
}

void X11Input::flush() { XFlush(impl_->dpy()); }

void X11Input::release_spare_keycodes(std::chrono::milliseconds age) {
    if (!impl_->conn->lost()) impl_->release_spares(age);
}

bool X11Input::has_bound_spare_keycodes() const {
    return std::any_of(impl_->spares.begin(), impl_->spares.end(), [](const Spare& s) { return s.bound; });
}

}  // namespace quorlink_desktop::platform
