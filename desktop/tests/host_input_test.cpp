// Input injection under a private Xvfb, observed by a small X client of the
// test: a full-screen window with the keyboard focus that records key and
// button events, plus pointer and keyboard state queries.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that clash with it.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "host/input_inject.hpp"
#include "input_messages.hpp"
#include "platform/keymap.hpp"
#include "ql_test/poll.hpp"
#include "ql_test/xvfb.hpp"
#include "ql_test/x_observer.hpp"

using namespace quorlink_desktop;
using namespace std::chrono_literals;

using ql_test::Observer;
using ql_test::Seen;
using ql_test::pressed_syms;
using ql_test::presses;

class Injection : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.running());
        obs = std::make_unique<Observer>();
        ASSERT_TRUE(obs->ok());
        auto [tx, rx] = host::make_input_channel();
        sender = std::move(tx);
        thread = std::thread([rx = std::move(rx)]() mutable { host::input_thread(std::move(rx)); });
    }
    void TearDown() override {
        sender = {};  // the thread ends when its sender is gone
        if (thread.joinable()) thread.join();
    }
    void send(InputMessage m) { ASSERT_EQ(sender.try_send(std::move(m)), rc_net::SendOutcome::sent); }

    ql_test::Xvfb xvfb{{.export_env = true}};
    std::unique_ptr<Observer> obs;
    host::InputSender sender;
    std::thread thread;
};

TEST_F(Injection, pointer_moves_clamps_and_clicks) {
    struct Case {
        double x, y;
        std::pair<int, int> at;
    };
    for (Case c : {Case{0.25, 0.5, {480, 540}}, Case{0, 0, {0, 0}}, Case{1.5, -0.2, {1919, 0}},
                   Case{-3, 7, {0, 1079}}, Case{0.999, 0.5, {1918, 540}}}) {
        send(MouseInput{c.x, c.y, "move", "left"});
        EXPECT_TRUE(ql_test::eventually([&] { return obs->pointer() == c.at; }, 2s))
            << c.x << "," << c.y << " -> " << obs->pointer().first << "," << obs->pointer().second;
    }

    send(MouseInput{0.5, 0.5, "down", "left"});
    send(MouseInput{0.6, 0.5, "drag", "left"});
    send(MouseInput{0.6, 0.5, "up", "left"});
    send(MouseInput{0.1, 0.1, "down", "right"});
    send(MouseInput{0.1, 0.1, "up", "right"});
    send(MouseInput{0.2, 0.2, "move", "right"});    // a move, never a click
    send(MouseInput{0.3, 0.3, "down", "Right"});    // letter case differs: left
    send(MouseInput{0.3, 0.3, "up", "middle"});     // anything but "right": left
    send(MouseInput{0.9, 0.9, "Down", "left"});     // unknown kind: nothing at all
    send(MouseInput{0.9, 0.9, "", "left"});
    auto seen = obs->take(6);
    ASSERT_EQ(seen.size(), 6u);
    const std::tuple<int, unsigned, int, int> want[] = {
        {ButtonPress, 1, 960, 540},  {ButtonRelease, 1, 1152, 540}, {ButtonPress, 3, 192, 108},
        {ButtonRelease, 3, 192, 108}, {ButtonPress, 1, 576, 324},  {ButtonRelease, 1, 576, 324}};
    for (std::size_t i = 0; i < 6; ++i) {
        auto [type, button, x, y] = want[i];
        EXPECT_EQ(seen[i].type, type) << i;
        EXPECT_EQ(seen[i].detail, button) << i;
        EXPECT_EQ(seen[i].x, x) << i;
        EXPECT_EQ(seen[i].y, y) << i;
    }
    EXPECT_EQ(obs->pointer(), std::make_pair(576, 324));
}

TEST_F(Injection, keys_carry_the_modifier_state) {
    send(KeyInput{56, true});   // Shift down
    send(KeyInput{0, true});    // a
    send(KeyInput{0, false});
    auto seen = obs->take(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].sym, XK_Shift_L);
    EXPECT_EQ(seen[1].sym, XK_A);
    EXPECT_EQ(seen[1].state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask), unsigned(ShiftMask));
    EXPECT_EQ(seen[2].type, KeyRelease);

    send(KeyInput{60, false});  // right Shift up clears the shared flag
    send(KeyInput{0, true});
    send(KeyInput{0, false});
    seen = obs->take(3);
    EXPECT_FALSE(obs->held(XK_Shift_L));
    EXPECT_FALSE(obs->held(XK_Shift_R));
    ASSERT_FALSE(seen.empty());
    auto a_press = std::find_if(seen.begin(), seen.end(), [](const Seen& s) { return s.type == KeyPress; });
    ASSERT_NE(a_press, seen.end());
    EXPECT_EQ(a_press->sym, XK_a);
    EXPECT_EQ(a_press->state & ShiftMask, 0u);

    // Command, Option and Control land on Super, Alt and Control.
    send(KeyInput{55, true});
    send(KeyInput{58, true});
    send(KeyInput{62, true});
    send(KeyInput{8, true});  // c
    seen = obs->take(4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].sym, XK_Super_L);
    EXPECT_EQ(seen[1].sym, XK_Alt_L);
    EXPECT_EQ(seen[2].sym, XK_Control_R);
    EXPECT_EQ(seen[3].state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask),
              unsigned(ControlMask | Mod1Mask | Mod4Mask));

    // Caps Lock is a key like any other: it changes no flag.
    send(KeyInput{8, false});
    send(KeyInput{55, false});
    send(KeyInput{58, false});
    send(KeyInput{62, false});
    send(KeyInput{57, true});
    send(KeyInput{57, false});
    send(KeyInput{200, true});  // no such key: nothing
    seen = obs->take(6);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[4].sym, XK_Caps_Lock);
    EXPECT_EQ(seen[4].state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask), 0u);
    for (KeySym s : {XK_Super_L, XK_Alt_L, XK_Control_R, XK_Caps_Lock}) EXPECT_FALSE(obs->held(s)) << s;
}

TEST_F(Injection, stray_held_modifier_is_released_before_a_key) {
    // Shift held on the host by someone else; the viewer's state says clear.
    XTestFakeKeyEvent(obs->dpy(), XKeysymToKeycode(obs->dpy(), XK_Shift_L), True, CurrentTime);
    XSync(obs->dpy(), False);
    obs->take(1);
    send(KeyInput{0, true});
    send(KeyInput{0, false});
    auto seen = obs->take(2);
    auto a_press = std::find_if(seen.begin(), seen.end(), [](const Seen& s) { return s.type == KeyPress; });
    ASSERT_NE(a_press, seen.end());
    EXPECT_EQ(a_press->sym, XK_a);
    EXPECT_EQ(a_press->state & ShiftMask, 0u);
    EXPECT_FALSE(obs->held(XK_Shift_L));
}

TEST_F(Injection, scroll_lines_become_wheel_clicks) {
    struct Case {
        std::int32_t dx, dy;
        unsigned button;
        std::size_t clicks;
    };
    for (Case c : {Case{0, 1, 5, 1}, Case{0, -3, 4, 3}, Case{2, 0, 7, 2}, Case{-1, 0, 6, 1}, Case{0, 25, 5, 20},
                   Case{INT32_MIN, 0, 6, 20}}) {
        send(ScrollInput{c.dx, c.dy});
        auto seen = obs->take(2 * c.clicks);
        ASSERT_EQ(seen.size(), 2 * c.clicks) << c.dx << "," << c.dy;
        for (const auto& s : seen) EXPECT_EQ(s.detail, c.button) << c.dx << "," << c.dy;
    }
    send(ScrollInput{1, -1});  // both axes: vertical first
    auto seen = obs->take(4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].detail, 4u);
    EXPECT_EQ(seen[2].detail, 7u);
}

TEST_F(Injection, text_arrives_as_its_own_keysyms) {
    send(KeyInput{56, true});  // held Shift must not change the text
    obs->take(1);
    send(TextInput{"é"});
    send(TextInput{"\xF0\x9F\x98\x80"});        // U+1F600
    send(TextInput{"a\xE2\x82\xAC\xC3\xA9"});   // "a€é" on one message
    send(TextInput{"A\xC3\x89"});               // capitals: "AÉ"
    // U+1F601 as two encoded UTF-16 halves, and a broken byte that is dropped.
    send(TextInput{"\xED\xA0\xBD\xED\xB8\x81\xFF"});
    // A pasted CR LF is one Return; a lone CR or LF is one too.
    send(TextInput{"b\r\nc\rd\ne"});
    auto seen = obs->take(9 * 2 + 4 + 8 * 2);
    auto syms = pressed_syms(seen);
    // Shift is released around each text and pressed again after it.
    std::erase(syms, KeySym(XK_Shift_L));
    const std::vector<KeySym> want = {0xe9, 0x101f600, XK_a, 0x10020ac, 0xe9, XK_A,    0xc9,      0x101f601,
                                      XK_b, XK_Return, XK_c, XK_Return, XK_d, XK_Return, XK_e};
    EXPECT_EQ(syms, want);
    for (const auto& s : seen)
        if (s.type == KeyPress && s.sym != XK_Shift_L) {
            EXPECT_EQ(s.state & ShiftMask, 0u) << std::hex << s.sym;
        }
    EXPECT_TRUE(obs->held(XK_Shift_L));

    // Idle, the borrowed keycodes go back to having no keysym.
    EXPECT_TRUE(ql_test::eventually(
        [&] {
            obs->pump();
            return XKeysymToKeycode(obs->dpy(), 0xe9) == 0 && XKeysymToKeycode(obs->dpy(), 0x101f600) == 0;
        },
        5s));
}

TEST_F(Injection, long_text_arrives_in_order) {
    // More characters than there are spare keycodes: each is reused.
    const std::u32string text = U"àáâãäåæçèéêëāăąćĉċčď";
    std::string utf8;
    for (char32_t c : text) {
        utf8 += char(0xC0 | (c >> 6));
        utf8 += char(0x80 | (c & 0x3F));
    }
    send(TextInput{utf8});
    auto seen = obs->take(2 * text.size());
    std::vector<KeySym> want;
    for (char32_t c : text) want.push_back(c <= 0xff ? KeySym(c) : KeySym(0x01000000 + c));
    EXPECT_EQ(pressed_syms(seen), want);
}

TEST_F(Injection, lost_display_drops_input_without_ending_the_process) {
    // Not the centre: the pointer starts there, and the injector must have
    // connected before the server goes.
    send(MouseInput{0.25, 0.25, "move", "left"});
    ASSERT_TRUE(ql_test::eventually([&] { return obs->pointer() == std::make_pair(480, 270); }, 2s));
    obs.reset();  // Xlib's default handler would end this test process
    // The thread opens the display anew on the next message; once this
    // server is gone its number may belong to another test's server, which
    // must not get this input.
    ::setenv("DISPLAY", ":9995", 1);
    xvfb.kill_server();
    send(KeyInput{0, true});
    send(TextInput{"x"});
    send(MouseInput{0.1, 0.1, "down", "left"});
    sender = {};
    thread.join();  // it ends with its sender, not with the display
}

TEST(InjectionNoDisplay, messages_are_dropped_and_the_thread_ends_with_its_sender) {
    ::setenv("DISPLAY", ":9996", 1);
    auto [tx, rx] = host::make_input_channel();
    std::vector<std::string> lines;
    std::thread t([rx = std::move(rx), &lines]() mutable {
        host::input_thread(std::move(rx), [&](std::string_view l) { lines.emplace_back(l); });
    });
    EXPECT_EQ(tx.try_send(MouseInput{0.5, 0.5, "move", "left"}), rc_net::SendOutcome::sent);
    EXPECT_EQ(tx.try_send(KeyInput{0, true}), rc_net::SendOutcome::sent);
    tx = {};
    t.join();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[host] input injection unavailable: cannot open X display \":9996\"");
    ::unsetenv("DISPLAY");
}

TEST(InputText, decodes_utf8_and_joins_surrogate_halves) {
    const std::pair<std::string, std::u32string> cases[] = {
        {"abc", U"abc"},
        {"\xC3\xA9", U"\u00e9"},
        {"\xF0\x9F\x98\x80", U"\U0001F600"},
        {"\xED\xA0\xBD\xED\xB8\x80", U"\U0001F600"},  // encoded halves
        {"\xED\xA0\xBDx", U"x"},                      // lone high half
        {"\xED\xB8\x80", U""},                        // lone low half
        {"\xC0\xAF", U""},                            // overlong
        {"a\x80z", U"az"},                            // stray continuation
        {"\xE2\x82", U""},                            // cut short
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(host::decode_text(in), want) << in;
}

namespace {

// The key codes viewers send (macOS virtual key codes) and the X key each
// must reach, written out apart from the code's own table.
constexpr const char* documented_keys =
    "0 a 1 s 2 d 3 f 4 h 5 g 6 z 7 x 8 c 9 v 11 b 12 q 13 w 14 e 15 r 16 y 17 t 18 1 19 2 20 3 21 4 22 6 23 5 "
    "24 equal 25 9 26 7 27 minus 28 8 29 0 30 bracketright 31 o 32 u 33 bracketleft 34 i 35 p 36 Return 37 l "
    "38 j 39 apostrophe 40 k 41 semicolon 42 backslash 43 comma 44 slash 45 n 46 m 47 period 48 Tab 49 space "
    "50 grave 51 BackSpace 53 Escape 54 Super_R 55 Super_L 56 Shift_L 57 Caps_Lock 58 Alt_L 59 Control_L "
    "60 Shift_R 61 Alt_R 62 Control_R 123 Left 124 Right 125 Down 126 Up";

std::vector<std::pair<std::uint16_t, std::string>> parse_documented_keys() {
    std::vector<std::pair<std::uint16_t, std::string>> out;
    std::istringstream in(documented_keys);
    int code;
    std::string name;
    while (in >> code >> name) out.emplace_back(std::uint16_t(code), name);
    return out;
}

}  // namespace

TEST(KeyTable, every_documented_code_and_no_other) {
    auto keys = parse_documented_keys();
    ASSERT_EQ(keys.size(), 65u);
    std::size_t mapped = 0;
    for (unsigned code = 0; code < 65536; ++code)
        if (platform::keysym_for_mac_keycode(std::uint16_t(code))) ++mapped;
    EXPECT_EQ(mapped, 65u);
    for (const auto& [code, name] : keys) {
        const char* got = XKeysymToString(platform::keysym_for_mac_keycode(code));
        EXPECT_STREQ(got ? got : "(none)", name.c_str()) << code;
    }
}

TEST_F(Injection, every_key_of_the_table_reaches_the_client) {
    auto keys = parse_documented_keys();
    for (const auto& [code, name] : keys) {
        send(KeyInput{code, true});
        send(KeyInput{code, false});
    }
    auto seen = obs->take(2 * keys.size());
    std::vector<std::string> pressed;
    std::string events;  // every event as keycode and the keysym read then, for a failure
    for (const auto& s : seen) {
        const char* then = XKeysymToString(s.sym);
        events += (s.type == KeyPress ? " +" : " -") + std::to_string(s.detail) + "/" + (then ? then : "-");
        if (s.type == KeyPress) {
            int per = 0;
            KeySym* syms = XGetKeyboardMapping(obs->dpy(), KeyCode(s.detail), 1, &per);
            const char* n = syms && per > 0 ? XKeysymToString(syms[0]) : nullptr;
            pressed.emplace_back(n ? n : "(none)");
            if (syms) XFree(syms);
        }
    }
    std::vector<std::string> want;
    for (const auto& k : keys) want.push_back(k.second);
    EXPECT_EQ(pressed, want) << "events:" << events;
}

namespace {

// An input thread as a host pipeline runs it: with a stop of its own.
struct StoppableInput {
    host::InputSender tx;
    host::InputStop stop;
    std::thread thread;
    explicit StoppableInput(std::vector<std::string>* log = nullptr) {
        host::LogFn sink = [log](std::string_view l) {
            if (log) log->emplace_back(l);
        };
        // The queue cuts a long text as it enters, and says so in this log.
        auto [s, r] = host::make_input_channel(std::make_shared<host::InputQueue>(sink));
        tx = std::move(s);
        thread = std::thread([rx = std::move(r), st = stop, sink]() mutable {
            host::input_thread(std::move(rx), sink, st);
        });
    }
    void send(InputMessage m) { EXPECT_EQ(tx.try_send(std::move(m)), rc_net::SendOutcome::sent); }
    // The session closes: the pipeline's request task sets the stop and goes.
    void end() {
        stop.closed->store(true);
        tx = {};
        if (thread.joinable()) thread.join();
    }
    ~StoppableInput() { end(); }
};

}  // namespace

TEST_F(Injection, an_ended_session_leaves_no_key_or_button_held) {
    StoppableInput in;
    in.send(KeyInput{56, true});  // Shift
    in.send(KeyInput{51, true});  // Backspace, held: it would repeat
    in.send(MouseInput{0.5, 0.5, "down", "left"});
    in.send(MouseInput{0.6, 0.6, "drag", "left"});
    auto seen = obs->take(3);
    ASSERT_TRUE(obs->held(XK_Shift_L));
    ASSERT_TRUE(obs->held(XK_BackSpace));
    // The link dies with all of it held.
    in.end();
    EXPECT_FALSE(obs->held(XK_Shift_L));
    EXPECT_FALSE(obs->held(XK_BackSpace));
    EXPECT_TRUE(ql_test::nothing_held(obs->dpy())) << "a key or a button is still down";
    // Nothing repeats once it was let go.
    obs->take(0, 100ms);
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(presses(obs->take(0, 100ms)), 0u);
}

TEST_F(Injection, a_long_text_stops_when_its_session_ends_and_the_next_session_types_alone) {
    std::vector<std::string> log;
    auto first = std::make_unique<StoppableInput>(&log);
    // Shift held: the text lets it go while it types.
    first->send(KeyInput{56, true});
    obs->take(1);
    // 8,000 characters: about 100 s of typing, and more than one text may carry.
    first->send(TextInput{std::string(8000, 'x')});
    auto started = obs->take(20, 5s);
    ASSERT_GE(presses(started), 10u);
    auto ended_at = std::chrono::steady_clock::now();
    first.reset();  // the session closes
    EXPECT_LT(std::chrono::steady_clock::now() - ended_at, 500ms) << "the thread went on typing";
    auto tail = obs->take(0, 300ms);
    EXPECT_LE(presses(tail), 2u) << "typing went on after the session ended";
    for (const auto& s : tail)
        EXPECT_FALSE(s.type == KeyPress && s.sym == XK_Shift_L) << "the ended text pressed Shift again";
    EXPECT_TRUE(ql_test::nothing_held(obs->dpy()));
    EXPECT_EQ(log, (std::vector<std::string>{"[host] viewer text cut to its first 4096 characters (3904 more dropped)"}));

    // A newer session's input arrives alone.
    StoppableInput second;
    second.send(TextInput{"ok"});
    auto next = obs->take(4);
    EXPECT_EQ(pressed_syms(next), (std::vector<KeySym>{XK_o, XK_k}));
}

TEST(InputText, a_crlf_pair_is_one_line_break_and_a_text_is_bounded) {
    EXPECT_EQ(host::typed_text("a\r\nb\rc\nd\r\n\r\n"), U"a\nb\rc\nd\n\n");
    std::size_t dropped = 0;
    EXPECT_EQ(host::typed_text(std::string(host::max_text_chars + 5, 'y'), &dropped).size(), host::max_text_chars);
    EXPECT_EQ(dropped, 5u);
    EXPECT_EQ(host::typed_text("\xC3\xA9", &dropped), U"é");
    EXPECT_EQ(dropped, 0u);
}
