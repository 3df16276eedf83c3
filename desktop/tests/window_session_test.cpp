// A share-code session between two real windows, driven as a person drives
// them: the host's page on one Xvfb, the viewer's page on another, a real
// rc-signal on loopback between them, every step a click or typing through
// xdotool, every state read off the screens (and the page's own log lines).
//
// The host side is the test shell serving the real embedded page, because
// the share code exists only on the host's screen and masked in its log; the
// shell writes it, as the page hands it to host_start_signal, to a file of
// the test. The viewer side is the product executable.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that clash with it.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ql_test/https_server.hpp"
#include "ql_test/poll.hpp"
#include "ql_test/prerequisite.hpp"
#include "ql_test/process.hpp"
#include "ql_test/shell_window.hpp"
#include "ql_test/x_observer.hpp"
#include "ql_test/sqlite.hpp"
#include "ql_test/xvfb.hpp"
#include "own_device_support.hpp"
#include "ql_test/support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ql_test::eventually;

namespace {

constexpr int screen_w = 1280, screen_h = 800;

// Where the page's controls sit in the window at its default 980×680 (the
// page lays out the same on every run: one font set, one window size).
struct Spot {
    int x, y;
};
constexpr Spot tab_host{285, 82};
constexpr Spot tab_viewer{490, 82};
constexpr Spot first_code_cell{228, 183};
constexpr Spot connect_button{252, 272};
constexpr Spot host_disconnect{374, 285};
// The session bar: the "Control" switch's label and the end (×) button.
constexpr Spot control_switch{432, 23};
constexpr Spot session_end{528, 23};
// The Control switch's box: brand-coloured while control is on. The bar's
// items move by a few pixels with the width of the build text beside them
// (its commit hash), so the box is looked for around this spot.
constexpr Spot control_box{394, 21};
// Probes of the home card: a tab's underline, and the page's background
// at the window's left edge (the stage's black padding in a session).
constexpr Spot host_tab_underline{285, 103};
constexpr Spot viewer_tab_underline{490, 103};
constexpr Spot page_margin{5, 400};

// The patch the test puts on the host's screen, beside the host's window.
constexpr int patch_x = 1010, patch_y = 120, patch_w = 240, patch_h = 360;
constexpr std::array<int, 3> patch_rgb{255, 0, 255};

struct Rgb {
    int r = 0, g = 0, b = 0;
};
bool near(Rgb a, Rgb b, int tol) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}
constexpr Rgb brand{0xfd, 0x6d, 0x29};
constexpr Rgb page_bg{0x0a, 0x14, 0x1d};

// A screenshot of a whole display, as raw pixels.
struct Shot {
    std::vector<std::uint8_t> rgb;
    bool ok() const { return rgb.size() == std::size_t(screen_w) * screen_h * 3; }
    Rgb at(int x, int y) const {
        auto* p = &rgb[(std::size_t(y) * screen_w + x) * 3];
        return {p[0], p[1], p[2]};
    }
    Rgb at(Spot s) const { return at(s.x, s.y); }
    // Mean colour of a rectangle.
    Rgb mean(int x0, int y0, int x1, int y1) const {
        long r = 0, g = 0, b = 0, n = 0;
        for (int y = std::max(0, y0); y < std::min(screen_h, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(screen_w, x1); ++x, ++n) {
                auto c = at(x, y);
                r += c.r, g += c.g, b += c.b;
            }
        if (n == 0) return {};
        return {int(r / n), int(g / n), int(b / n)};
    }
};

struct Box {
    int x0 = screen_w, y0 = screen_h, x1 = -1, y1 = -1;  // x1, y1 exclusive
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    int w() const { return x1 - x0; }
    int h() const { return y1 - y0; }
};

// The bounding box of the pixels close to the patch's colour.
Box patch_box(const Shot& s) {
    Box b;
    if (!s.ok()) return b;
    Rgb want{patch_rgb[0], patch_rgb[1], patch_rgb[2]};
    for (int y = 0; y < screen_h; ++y)
        for (int x = 0; x < screen_w; ++x)
            if (near(s.at(x, y), want, 48)) {
                b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
                b.x1 = std::max(b.x1, x + 1), b.y1 = std::max(b.y1, y + 1);
            }
    return b;
}

// Whether a pixel of the box is brand-coloured.
bool brand_in(const Shot& s, int x0, int y0, int x1, int y1) {
    for (int y = std::max(0, y0); y < std::min(screen_h, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(screen_w, x1); ++x)
            if (near(s.at(x, y), brand, 60)) return true;
    return false;
}

// A field centred at `f` that has the keyboard: its top border turns
// brand-coloured (code cells are 60 px tall, the other fields 32).
bool field_focused(const Shot& s, Spot f) { return brand_in(s, f.x - 15, f.y - 34, f.x + 15, f.y - 10); }

bool control_on(const Shot& s) {
    return brand_in(s, control_box.x - 10, control_box.y - 4, control_box.x + 14, control_box.y + 5);
}

bool has_program(const std::string& name) {
    return ql_test::run_capture("command -v " + name).find('/') != std::string::npos;
}

// The host's screen as an X client sees it: a coloured window of the test
// under the spot the viewer clicks, holding the keyboard focus, recording
// the buttons and keys that arrive.
using Patch = ql_test::Observer;
using ql_test::Seen;

std::unique_ptr<Patch> make_patch(const std::string& display) {
    return std::make_unique<Patch>(ql_test::ObserverOptions{
        .display = display, .x = patch_x, .y = patch_y, .width = patch_w, .height = patch_h, .rgb = patch_rgb});
}

// Every key press as keycode=keysym, for a failure's message.
std::string key_presses(const std::vector<Seen>& seen) {
    std::string s;
    for (const auto& e : seen)
        if (e.type == KeyPress) s += std::to_string(e.detail) + "=" + std::to_string(e.sym) + " ";
    return s;
}

std::string typed_text(const std::vector<Seen>& seen) {
    std::string s;
    for (const auto& e : seen)
        if (e.type == KeyPress && e.sym > 0x20 && e.sym < 0x7f) s += char(e.sym);
    return s;
}

// Two displays, a real rc-signal, a window on each display ("host" and
// "viewer"), and the means to drive and look at them.
class TwoWindows : public ::testing::Test {
protected:
    // Xvfb for both, then rc-signal with `signal_args`.
    void start_displays_and_signal(std::vector<std::string> signal_args) {
        for (const char* tool : {"Xvfb", "xdotool", "xwininfo", "import", "convert"})
            QL_REQUIRE(has_program(tool), tool << " (scripts/setup-deps installs it)");
        host_x_.emplace(tmp_.path() / "xvfb-host.log", ql_test::XvfbOptions{.screen = "1280x800x24"});
        viewer_x_.emplace(tmp_.path() / "xvfb-viewer.log", ql_test::XvfbOptions{.screen = "1280x800x24"});
        ASSERT_TRUE(host_x_->running() && viewer_x_->running());

        std::vector<std::string> argv{RC_SIGNAL_EXE, "--port", "0"};
        argv.insert(argv.end(), signal_args.begin(), signal_args.end());
        signal_.emplace(argv, std::vector<std::string>{}, (tmp_.path() / "signal.out").string());
        std::smatch m;
        ASSERT_TRUE(eventually([&] {
            auto text = ql_test::read_file(tmp_.path() / "signal.out");
            if (!std::regex_search(text, m, std::regex(R"(listening on (ws://127\.0\.0\.1:\d+/ws))"))) return false;
            signal_url_ = m[1];
            return true;
        }, 10s, 50ms)) << ql_test::read_file(tmp_.path() / "signal.out");
    }

    // The host's and the viewer's programs; returns once both pages painted their home.
    void start_windows(const std::string& host_exe, std::vector<std::string> host_env, std::vector<std::string> viewer_env) {
        host_.emplace(std::vector<std::string>{host_exe}, env_for("host", host_x_->display(), std::move(host_env)),
                      out("host").string());
        viewer_.emplace(std::vector<std::string>{QL_EXE}, env_for("viewer", viewer_x_->display(), std::move(viewer_env)),
                        out("viewer").string());
        ASSERT_TRUE(eventually([&] { return (host_win_ = find_window(host_x_->display())).has_value(); }, 20s, 100ms))
            << ql_test::read_file(out("host"));
        ASSERT_TRUE(eventually([&] { return (viewer_win_ = find_window(viewer_x_->display())).has_value(); }, 20s, 100ms))
            << ql_test::read_file(out("viewer"));
        // Each page has painted its home card.
        for (auto name : {"host", "viewer"})
            ASSERT_TRUE(eventually([&] { return page_drawn(name); }, 20s, 100ms)) << name << ": the page never painted";
        // No window manager runs to give a window the keyboard on a click.
        xdo(viewer_x_->display(), "windowfocus --sync " + *viewer_win_);
        xdo(host_x_->display(), "windowfocus --sync " + *host_win_);
    }

    std::vector<std::string> env_for(const std::string& name, const std::string& display,
                                     std::vector<std::string> more) {
        auto home = tmp_.path() / name;
        fs::create_directories(home);
        auto env = ql_test::shell_env(display, home, log_path(name));
        for (const char* e : {"-RC_AUTOHOST", "-RC_AUTOVIEW", "-RC_SYNTH_CAPTURE", "-RC_DEMO_REPORT",
                              "-RC_DEMO_SNAPSHOT", "-RC_TEST_FIXTURE_DIR"})
            env.emplace_back(e);
        env.push_back("RC_SIGNAL_URL=" + signal_url_);
        for (auto& e : more) env.push_back(std::move(e));
        return env;
    }

    // The mapped top-level window titled "Quorlink". With no window manager
    // it sits at the screen's origin, so window and screen positions agree.
    static std::optional<std::string> find_window(const std::string& display) {
        for (auto& w : ql_test::quorlink_windows(display))
            if (w.width == 980 && w.height == 680 && w.x == 0 && w.y == 0) return w.id;
        return std::nullopt;
    }

    static std::string xdo(const std::string& display, const std::string& args) {
        return ql_test::run_capture("DISPLAY=" + display + " timeout 10 xdotool " + args);
    }
    void click(const std::string& display, const std::string& win, Spot s) {
        xdo(display, "mousemove --window " + win + " " + std::to_string(s.x) + " " + std::to_string(s.y) + " click 1");
    }
    void click_host(Spot s) { click(host_x_->display(), *host_win_, s); }
    void click_viewer(Spot s) { click(viewer_x_->display(), *viewer_win_, s); }

    // Keys at a person's pace: typed once the screen shows that the click
    // before them took effect. WebKitGTK queues mouse and key events apart,
    // and on a busy machine a key typed just after a click reaches the page
    // before the click does: before the field has the keyboard, or while
    // the Control switch is still off.
    void type_when_focused(const std::string& display, Spot field, const std::string& text) {
        Shot s;
        EXPECT_TRUE(screen_shows(display, [&](const Shot& s) { return field_focused(s, field); }, 10s, s))
            << "the field at " << field.x << "," << field.y << " never took the keyboard";
        xdo(display, "type --delay 60 " + text);
    }
    // Control on, then a click on the picture at `at`; returns once the
    // host's screen has the click, so that typing may follow.
    void take_control_and_click(Spot at) {
        click_viewer(control_switch);
        Shot s;
        EXPECT_TRUE(screen_shows(viewer_x_->display(), control_on, 10s, s)) << "the Control switch never showed on";
        click_viewer(at);
        patch_->until([](const std::vector<Seen>& seen) {
            return std::any_of(seen.begin(), seen.end(), [](const Seen& e) { return e.type == ButtonPress; });
        }, 10s);
    }

    // A screenshot of one display; saved under `name` in the output folder
    // when a name is given.
    Shot shoot(const std::string& display, const std::string& name = {}) {
        fs::path png = name.empty() ? tmp_.path() / "probe.png" : fs::path(QL_TEST_OUTPUT_DIR) / name;
        fs::path raw = tmp_.path() / "probe.rgb";
        fs::remove(raw);
        ql_test::run_capture("timeout 10 import -display " + display + " -window root " + png.string() +
                             " && timeout 10 convert " + png.string() + " -depth 8 rgb:" + raw.string());
        auto bytes = ql_test::read_file(raw);
        Shot s{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
        EXPECT_TRUE(s.ok()) << "no screenshot of " << display << " (" << png << ")";
        return s;
    }
    Shot host_shot(const std::string& name = {}) { return shoot(host_x_->display(), name); }
    Shot viewer_shot(const std::string& name = {}) { return shoot(viewer_x_->display(), name); }

    // Polls screenshots until `pred` holds for one; that one is kept.
    template <class P>
    bool screen_shows(const std::string& display, P pred, std::chrono::milliseconds limit, Shot& last) {
        return eventually([&] {
            last = shoot(display);
            return last.ok() && pred(last);
        }, limit, 200ms);
    }

    // The home card: no tab marked, the page's own background around it.
    static bool home_shown(const Shot& s) {
        return !near(s.at(host_tab_underline), brand, 40) && !near(s.at(viewer_tab_underline), brand, 40) &&
               near(s.at(page_margin), page_bg, 6);
    }
    bool page_drawn(const std::string& name) {
        auto s = name == "host" ? host_shot() : viewer_shot();
        return s.ok() && home_shown(s);
    }

    fs::path out(const std::string& name) const { return tmp_.path() / (name + ".out"); }
    fs::path log_path(const std::string& name) const { return tmp_.path() / name / "quorlink.log"; }
    std::string log(const std::string& name) const { return ql_test::read_file(log_path(name)); }
    std::string diagnostics() const {
        return "--- host log\n" + log("host") + "--- viewer log\n" + log("viewer");
    }

    // The patch's picture, big enough, on the viewer's screen; the settled picture is kept.
    bool picture_shows_patch(const std::string& run, Shot& picture) {
        if (!screen_shows(viewer_x_->display(), [](const Shot& s) {
            auto b = patch_box(s);
            return !b.empty() && b.w() > patch_w / 3 && b.h() > patch_h / 3;
        }, 30s, picture))
            return false;
        std::this_thread::sleep_for(1s);  // a settled picture, not the first keyframe's
        picture = viewer_shot(run + "-viewer-picture.png");
        return true;
    }

    ql_test::TempDir tmp_;
    std::optional<ql_test::Xvfb> host_x_, viewer_x_;
    std::optional<ql_test::Child> signal_, host_, viewer_;
    std::string signal_url_;
    std::optional<std::string> host_win_, viewer_win_;
    std::unique_ptr<Patch> patch_;
};

// A share code between the test shell with the real page (host) and the product (viewer).
class WindowSession : public TwoWindows {
protected:
    void SetUp() override {
        start_displays_and_signal({});
        if (HasFatalFailure() || IsSkipped()) return;
        start_windows(QL_TEST_HOST, {"RC_TEST_SHARE_CODE_FILE=" + code_file().string()}, {});
    }

    fs::path code_file() const { return tmp_.path() / "share-code"; }

    // Host: the share tab shows a code. Viewer: the connect tab, the code
    // typed into its cells, Connect. Returns once the picture shows the
    // patch on the viewer's screen (kept in `picture`).
    void connect_by_code(const std::string& run, Shot& picture) {
        fs::remove(code_file());
        click_host(tab_host);
        std::string code;
        ASSERT_TRUE(eventually([&] {
            code = ql_test::read_file(code_file());
            return code.size() == 7 && code.back() == '\n';
        }, 10s, 50ms)) << "the host page never started sharing\n" << diagnostics();
        code.pop_back();
        Shot sharing;
        EXPECT_TRUE(screen_shows(host_x_->display(), [](const Shot& s) {
            return near(s.at(host_tab_underline), brand, 40);
        }, 5s, sharing));
        // The page shows the code's cells one after another.
        std::this_thread::sleep_for(400ms);
        host_shot("window-session-" + run + "-1-host-code.png");

        patch_ = make_patch(host_x_->display());
        ASSERT_TRUE(patch_->ok());

        click_viewer(tab_viewer);
        click_viewer(first_code_cell);
        type_when_focused(viewer_x_->display(), first_code_cell, code);
        std::this_thread::sleep_for(300ms);
        viewer_shot("window-session-" + run + "-2-viewer-code.png");
        click_viewer(connect_button);

        // The first picture with the patch in it: the stage shows the host's screen.
        ASSERT_TRUE(picture_shows_patch("window-session-" + run + "-3", picture)) << diagnostics();
        EXPECT_NE(log("viewer").find("[viewer] path = canvas fallback (core decode, no RTCPeerConnection)"),
                  std::string::npos) << log("viewer");
        // The code never reaches a log or an output in clear.
        for (auto name : {"host", "viewer"}) {
            EXPECT_EQ(log(name).find(code), std::string::npos) << name;
            EXPECT_EQ(ql_test::read_file(out(name)).find(code), std::string::npos) << name;
        }
    }

};

std::string fmt_cell(int c, int r, Rgb want, Rgb got) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "cell %d,%d: host %d,%d,%d viewer %d,%d,%d\n", c, r, want.r, want.g, want.b, got.r,
                  got.g, got.b);
    return buf;
}

// The viewer's picture is the host's screen: the patch sits where the
// host's screen has it, at one scale, and a coarse grid of the whole screen
// (the host's window with its code included) matches colour for colour.
void expect_picture_matches(const Shot& host, const Shot& viewer) {
    auto b = patch_box(viewer);
    ASSERT_FALSE(b.empty());
    double sx = double(b.w()) / patch_w, sy = double(b.h()) / patch_h;
    EXPECT_NEAR(sx, sy, 0.03) << "the picture keeps the screen's aspect";
    double ox = b.x0 - sx * patch_x, oy = b.y0 - sy * patch_y;
    // The whole screen fits in the viewer's window.
    EXPECT_GE(ox, 0);
    EXPECT_GE(oy, 0);
    EXPECT_LE(ox + sx * screen_w, 980 + 1);
    EXPECT_LE(oy + sy * screen_h, 680 + 1);
    constexpr int cols = 16, rows = 10;
    int off = 0;
    std::string worst;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            int x0 = c * screen_w / cols, x1 = (c + 1) * screen_w / cols;
            int y0 = r * screen_h / rows, y1 = (r + 1) * screen_h / rows;
            // Inner part of each cell: edges blur through scaling and JPEG.
            int mx = (x1 - x0) / 5, my = (y1 - y0) / 5;
            Rgb want = host.mean(x0 + mx, y0 + my, x1 - mx, y1 - my);
            Rgb got = viewer.mean(int(ox + sx * (x0 + mx)), int(oy + sy * (y0 + my)), int(ox + sx * (x1 - mx)),
                                  int(oy + sy * (y1 - my)));
            if (!near(want, got, 24)) {
                ++off;
                worst += fmt_cell(c, r, want, got);
            }
        }
    // A cell or two may hold the pill's animation or the cursor.
    EXPECT_LE(off, 3) << worst;
}

// Where a point of the host's screen shows in the viewer's picture, read
// off the patch's place in both.
struct Mapping {
    double sx, sy, ox, oy;
    static Mapping from(const Shot& viewer) {
        auto b = patch_box(viewer);
        double sx = double(b.w()) / patch_w, sy = double(b.h()) / patch_h;
        return {sx, sy, b.x0 - sx * patch_x, b.y0 - sy * patch_y};
    }
    Spot to_viewer(double x, double y) const { return {int(ox + sx * x + 0.5), int(oy + sy * y + 0.5)}; }
};

}  // namespace

TEST_F(WindowSession, viewer_sees_and_drives_the_host_screen_then_ends_the_session) {
    Shot picture;
    connect_by_code("viewer-ends", picture);
    if (HasFatalFailure()) return;
    auto host = host_shot("window-session-viewer-ends-3-host-screen.png");
    expect_picture_matches(host, picture);
    EXPECT_FALSE(home_shown(picture)) << "the viewer shows its session stage";

    // Control on; a click on the patch's picture, then a word.
    auto map = Mapping::from(picture);
    const double cx = patch_x + patch_w / 2.0, cy = patch_y + patch_h / 2.0;
    take_control_and_click(map.to_viewer(cx, cy));
    xdo(viewer_x_->display(), "type --delay 80 hello");
    auto seen = patch_->until([](const std::vector<Seen>& s) {
        return typed_text(s).size() >= 5 &&
               std::any_of(s.begin(), s.end(), [](const Seen& e) { return e.type == ButtonPress; });
    }, 10s);
    viewer_shot("window-session-viewer-ends-4-viewer-control.png");
    host_shot("window-session-viewer-ends-4-host-input.png");
    std::vector<const Seen*> presses;
    for (const auto& e : seen)
        if (e.type == ButtonPress) presses.push_back(&e);
    ASSERT_EQ(presses.size(), 1u) << "one click reaches the host's screen\n" << diagnostics();
    EXPECT_EQ(presses[0]->detail, 1u);
    // One picture pixel spans 1/scale screen pixels.
    EXPECT_NEAR(presses[0]->x, cx, 2 / map.sx + 1);
    EXPECT_NEAR(presses[0]->y, cy, 2 / map.sy + 1);
    EXPECT_EQ(typed_text(seen), "hello") << key_presses(seen) << "\n" << diagnostics();

    click_viewer(session_end);
    Shot s;
    EXPECT_TRUE(screen_shows(viewer_x_->display(), home_shown, 10s, s)) << diagnostics();
    viewer_shot("window-session-viewer-ends-5-viewer-home.png");
    // The viewer's close reaches the host at once (not after its silence
    // limit): its core stops sending its screen, its page goes home.
    EXPECT_TRUE(eventually([&] { return log("host").find("[host] the viewer ended the session - capture stopped") !=
                                        std::string::npos; }, 10s, 100ms)) << diagnostics();
    EXPECT_TRUE(eventually([&] { return log("host").find("[host] session transport closed - capture stopped") !=
                                        std::string::npos; }, 10s, 100ms)) << diagnostics();
    EXPECT_TRUE(screen_shows(host_x_->display(), home_shown, 10s, s)) << diagnostics();
    host_shot("window-session-viewer-ends-6-host-home.png");
}

TEST_F(WindowSession, host_ends_the_session_and_the_viewer_goes_home_without_redialling) {
    Shot picture;
    connect_by_code("host-ends", picture);
    if (HasFatalFailure()) return;

    click_host(host_disconnect);
    Shot s;
    EXPECT_TRUE(screen_shows(host_x_->display(), home_shown, 10s, s)) << diagnostics();
    host_shot("window-session-host-ends-4-host-home.png");
    // The host's close reaches the viewer at once: no frozen picture, no
    // redial of the spent code, its home screen with the reason.
    EXPECT_TRUE(eventually([&] {
        return log("viewer").find("[reconnect] the host ended the session - not redialling") != std::string::npos;
    }, 10s, 100ms)) << diagnostics();
    EXPECT_TRUE(screen_shows(viewer_x_->display(), home_shown, 10s, s)) << diagnostics();
    viewer_shot("window-session-host-ends-5-viewer-home.png");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(log("viewer").find("[reconnect] attempt"), std::string::npos) << diagnostics();
    EXPECT_EQ(log("viewer").find("[viewer] link state -> reconnecting"), std::string::npos) << diagnostics();
}

// --- own devices in the real windows ---

namespace {

// The account pane's controls at the window's 980×680.
constexpr Spot home_sign_in{360, 236};
constexpr Spot google_button{302, 177};
constexpr Spot set_up_2fa{262, 230};
constexpr Spot enrol_code{265, 454};
constexpr Spot enrol_verify{373, 454};
constexpr Spot verify_code{265, 230};
constexpr Spot verify_button{373, 230};
constexpr Spot available_switch{213, 218};
constexpr Spot autostart_switch{213, 244};
constexpr Spot devices_refresh{728, 360};
constexpr Spot first_device_connect{710, 411};
constexpr Spot first_device_go{736, 411};
constexpr Spot first_device_code{650, 411};
constexpr Spot tab_devices{695, 82};
// The "being controlled" banner's Disconnect, centred with its text.
constexpr Spot banner_disconnect{651, 26};

bool brand_at(const Shot& s, int x0, int y0, int x1, int y1) { return near(s.mean(x0, y0, x1, y1), brand, 40); }

}  // namespace

// Two machines of one account, both the product: sign-in at rc-signal's
// stand-in provider through the scripted browser, 2FA with codes from
// oathtool, the host made available, the viewer connects from its device list.
class WindowOwnDevices : public TwoWindows {
protected:
    void SetUp() override {
        QL_REQUIRE(has_program("oathtool"), "oathtool (scripts/setup-deps installs it)");
        QL_REQUIRE(has_program("curl"), "curl (scripts/setup-deps installs it)");
        start_displays_and_signal({"--stand-in-idp", "--google-client-id", "window-test", "--state", state_file()});
        if (HasFatalFailure() || IsSkipped()) return;
        auto machine = [&](const char* user) {
            std::string base = "http" + signal_url_.substr(2, signal_url_.size() - 5);
            return std::vector<std::string>{"USER=" + std::string(user), "RC_GOOGLE_CLIENT_ID=window-test",
                                            "RC_GOOGLE_AUTH_URL=" + base + "/idp/authorize",
                                            "RC_GOOGLE_TOKEN_URL=" + base + "/idp/token",
                                            "RC_URL_OPENER=" + std::string(QL_FAKE_BROWSER),
                                            "FAKE_BROWSER_EMAIL=ana@example.com",
                                            "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"};
        };
        start_windows(QL_EXE, machine("desk"), machine("laptop"));
    }
    std::string state_file() const { return (tmp_.path() / "rc-signal-state.db").string(); }
    // The account's TOTP secret as rc-signal keeps it: what the page shows and a person types into an authenticator.
    std::string totp_secret() const {
        auto rows = ql_test::sqlite_rows(state_file(), "SELECT coalesce(totp, pending_totp, '') FROM accounts");
        return rows.empty() ? "" : rows[0][0];
    }
    // A click on the desk as a person makes it, moving on afterwards: a
    // pointer left on a titled switch shows its tooltip after a moment, over
    // the row below.
    void press_host(Spot s) {
        click_host(s);
        xdo(host_x_->display(), "mousemove --window " + *host_win_ + " " + std::to_string(page_margin.x) + " " +
                                    std::to_string(page_margin.y));
    }
};

TEST_F(WindowOwnDevices, sign_in_set_up_2fa_make_available_and_connect_from_the_device_list) {
    const auto& hd = host_x_->display();
    const auto& vd = viewer_x_->display();
    Shot s;
    // The desk: home, the account pane, the stand-in's sign-in in the scripted browser.
    click_host(home_sign_in);
    click_host(google_button);
    ASSERT_TRUE(screen_shows(hd, [](const Shot& s) { return brand_at(s, 214, 220, 310, 240); }, 20s, s))
        << "no \"Set up 2FA\" after the sign-in\n" << diagnostics();
    host_shot("own-devices-1-desk-signed-in.png");
    click_host(set_up_2fa);
    // The QR code's white card, and the secret beside it.
    ASSERT_TRUE(screen_shows(hd, [](const Shot& s) { return near(s.at(208, 264), Rgb{255, 255, 255}, 8); }, 10s, s))
        << diagnostics();
    host_shot("own-devices-2-desk-2fa-qr.png");
    std::string secret = totp_secret();
    ASSERT_FALSE(secret.empty()) << ql_test::read_file(state_file());
    ql_test::CodeClock codes(secret);
    click_host(enrol_code);
    type_when_focused(hd, enrol_code, codes.next());
    host_shot("own-devices-2-desk-2fa-code.png");
    click_host(enrol_verify);
    ASSERT_TRUE(eventually([&] { return log("host").find("[auth] device enrolled — this device stays signed in") !=
                                        std::string::npos; }, 15s, 100ms)) << diagnostics();
    std::this_thread::sleep_for(500ms);
    press_host(available_switch);
    ASSERT_TRUE(screen_shows(hd, [](const Shot& s) { return near(s.at(208, 214), brand, 40); }, 10s, s))
        << "the availability switch did not stay on\n" << diagnostics();
    // Launch at login: the page's switch writes the desk's XDG autostart entry.
    const auto entry = tmp_.path() / "host" / ".config" / "autostart" / "quorlink.desktop";
    ASSERT_FALSE(fs::exists(entry));
    press_host(autostart_switch);
    EXPECT_TRUE(screen_shows(hd, [](const Shot& s) { return near(s.at(208, 240), brand, 40); }, 10s, s))
        << "the launch-at-login switch did not turn on";
    EXPECT_TRUE(eventually([&] { return fs::exists(entry); }, 10s, 100ms)) << "no autostart entry\n" << diagnostics();
    host_shot("own-devices-3-desk-available.png");

    // The laptop: the same account, already with 2FA: the code, then its device list.
    click_viewer(home_sign_in);
    click_viewer(google_button);
    ASSERT_TRUE(screen_shows(vd, [](const Shot& s) { return brand_at(s, 340, 216, 406, 244); }, 20s, s))
        << "no code entry after the sign-in\n" << diagnostics();
    click_viewer(verify_code);
    type_when_focused(vd, verify_code, codes.next());
    click_viewer(verify_button);
    ASSERT_TRUE(eventually([&] { return log("viewer").find("[auth] device enrolled — this device stays signed in") !=
                                        std::string::npos; }, 15s, 100ms)) << diagnostics();
    // The desk's row: a "Connect…" button where the list said "No other devices online.".
    auto row_shown = [](const Shot& s) {
        auto m = s.mean(662, 398, 758, 424);
        return m.r + m.g + m.b > 160;  // the empty list: about 120
    };
    ASSERT_TRUE(eventually([&] {
        click_viewer(devices_refresh);
        std::this_thread::sleep_for(300ms);
        return row_shown(viewer_shot());
    }, 20s, 200ms)) << diagnostics();
    // A refresh still on its way would draw the list anew over the code form.
    std::this_thread::sleep_for(1s);
    viewer_shot("own-devices-4-laptop-device-list.png");

    patch_ = make_patch(hd);
    ASSERT_TRUE(patch_->ok());
    // "Connect…" opens the row's code field left of it.
    click_viewer(first_device_connect);
    type_when_focused(vd, first_device_code, codes.next());
    viewer_shot("own-devices-5-laptop-2fa-code.png");
    click_viewer(first_device_go);

    Shot picture;
    ASSERT_TRUE(picture_shows_patch("own-devices-6", picture)) << diagnostics();
    EXPECT_NE(log("viewer").find("[viewer] path = canvas fallback (device flow, no RTCPeerConnection)"),
              std::string::npos);
    // The desk says who controls it.
    EXPECT_TRUE(screen_shows(hd, [](const Shot& s) { return near(s.at(100, 25), Rgb{201, 83, 28}, 40); }, 10s, s))
        << diagnostics();
    host_shot("own-devices-6-desk-being-controlled.png");

    // Control on; a click on the patch's picture, then a word.
    auto map = Mapping::from(picture);
    const double cx = patch_x + patch_w / 2.0, cy = patch_y + patch_h / 2.0;
    take_control_and_click(map.to_viewer(cx, cy));
    xdo(vd, "type --delay 60 hello");
    auto seen = patch_->until([](const std::vector<Seen>& s) {
        return typed_text(s).size() >= 5 &&
               std::any_of(s.begin(), s.end(), [](const Seen& e) { return e.type == ButtonPress; });
    }, 10s);
    viewer_shot("own-devices-7-laptop-control.png");
    EXPECT_EQ(typed_text(seen), "hello") << key_presses(seen) << "\n" << diagnostics();
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Seen& e) { return e.type == ButtonPress; }));

    // The laptop ends; the desk's grace sees its viewer gone and the banner goes.
    click_viewer(session_end);
    EXPECT_TRUE(screen_shows(vd, [](const Shot& s) { return near(s.at(page_margin), page_bg, 6); }, 10s, s));
    viewer_shot("own-devices-8-laptop-ended.png");
    EXPECT_TRUE(screen_shows(hd, [](const Shot& s) { return !near(s.at(100, 25), Rgb{201, 83, 28}, 40); }, 10s, s))
        << diagnostics();
    host_shot("own-devices-8-desk-control-ended.png");

    // Again from the list, and this time the desk's person ends it with the
    // banner's Disconnect. The laptop goes home at once and does not redial,
    // which the desk would accept by itself.
    click_viewer(tab_devices);
    ASSERT_TRUE(eventually([&] {
        click_viewer(devices_refresh);
        std::this_thread::sleep_for(300ms);
        auto shot = viewer_shot();
        return shot.ok() && row_shown(shot);
    }, 20s, 200ms)) << diagnostics();
    std::this_thread::sleep_for(1s);
    // The laptop's Disconnect let go of the pairing's ticket: the row asks
    // for a code once more.
    click_viewer(first_device_connect);
    type_when_focused(vd, first_device_code, codes.next());
    click_viewer(first_device_go);
    ASSERT_TRUE(picture_shows_patch("own-devices-9", picture)) << diagnostics();
    auto banner_shown = [](const Shot& s) { return near(s.at(100, 25), Rgb{201, 83, 28}, 40); };
    ASSERT_TRUE(screen_shows(hd, banner_shown, 10s, s)) << diagnostics();
    host_shot("own-devices-9-desk-being-controlled-again.png");
    click_host(banner_disconnect);
    EXPECT_TRUE(eventually([&] {
        return log("viewer").find("[reconnect] the host ended the session - not redialling") != std::string::npos;
    }, 10s, 100ms)) << diagnostics();
    EXPECT_TRUE(screen_shows(vd, [](const Shot& s) { return near(s.at(page_margin), page_bg, 6); }, 10s, s));
    viewer_shot("own-devices-10-laptop-host-ended.png");
    // Past the first redial's pause: nobody came back.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(log("viewer").find("[reconnect] attempt"), std::string::npos) << diagnostics();
    EXPECT_FALSE(banner_shown(host_shot("own-devices-10-desk-disconnected.png"))) << diagnostics();
}

// --- quitting ---

namespace {

// What a window manager does on a click of the close button: WM_DELETE_WINDOW.
void ask_window_to_close(const std::string& display, const std::string& window_id) {
    Display* dpy = XOpenDisplay(display.c_str());
    ASSERT_NE(dpy, nullptr);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = std::stoul(window_id, nullptr, 16);
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, ev.xclient.window, False, NoEventMask, &ev);
    XFlush(dpy);
    XCloseDisplay(dpy);
}

// The process ended by itself with status 0, said so in its log, and nothing went wrong on the way.
void expect_clean_quit(ql_test::Child& proc, const fs::path& log_file, const fs::path& output_file) {
    auto status = proc.wait_for(20s);
    auto log = ql_test::read_file(log_file), output = ql_test::read_file(output_file);
    ASSERT_TRUE(status.has_value()) << "still running after its window closed\n" << log;
    EXPECT_EQ(*status, 0) << log << output;
    EXPECT_NE(log.find("[boot] quit (status 0)"), std::string::npos) << log;
    EXPECT_EQ(log.find("PANIC"), std::string::npos) << log;
    for (const char* bad : {"AddressSanitizer", "runtime error", "Segmentation", "terminate called"})
        EXPECT_EQ(output.find(bad), std::string::npos) << bad << "\n" << output;
}

}  // namespace

TEST_F(WindowSession, closing_either_window_during_a_live_session_quits_cleanly) {
    Shot picture;
    connect_by_code("quit", picture);
    if (HasFatalFailure()) return;
    // Both at once: each window closes while its session is live (a quit
    // ends the session on purpose, so one after the other would find the
    // second already ended by the first).
    ask_window_to_close(viewer_x_->display(), *viewer_win_);
    ask_window_to_close(host_x_->display(), *host_win_);
    expect_clean_quit(*viewer_, log_path("viewer"), out("viewer"));
    expect_clean_quit(*host_, log_path("host"), out("host"));
}

TEST_F(TwoWindows, closing_the_window_during_an_update_download_quits_cleanly) {
    QL_REQUIRE(has_program("minisign") && has_program("openssl"), "minisign, openssl (scripts/setup-deps installs them)");
    start_displays_and_signal({});
    if (HasFatalFailure() || IsSkipped()) return;
    auto d = tmp_.path();
    ASSERT_TRUE(ql_test::make_test_ca(d));
    ql_test::HttpsServer server(d / "srv.pem", d / "srv.key");
    // A signed package of 4 MB that arrives at 80 kB/s: the download is under way for a minute.
    std::string package(4 << 20, 'q');
    ql_test::write_file(d / "pkg", package);
    auto signed_out = ql_test::run_capture("cd '" + d.string() + "' && minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1 && " +
                                           QL_SIGN_UPDATE + " key.sec pkg 0.2.99 >/dev/null && echo SIGNED");
    ASSERT_NE(signed_out.find("SIGNED"), std::string::npos) << signed_out;
    server.set_slow("/pkg", package, 16 << 10, 200ms);
    server.set("/quorlink/latest.json",
               nlohmann::json{{"version", "0.2.99"},
                              {"notes", "a test release"},
                              {"pub_date", "2026-12-01T00:00:00Z"},
                              {"platforms",
                               {{"linux-x86_64",
                                 {{"url", server.url("/pkg")}, {"signature", ql_test::read_file(d / "pkg.minisig")}}}}}}
                   .dump());
    host_.emplace(std::vector<std::string>{QL_TEST_HOST},
                  env_for("host", host_x_->display(),
                          {"RC_TEST_UPDATE_ENDPOINT=" + server.url("/quorlink/latest.json"),
                           "RC_TEST_UPDATE_PUBKEY=" + ql_test::read_file(d / "key.pub"),
                           "SSL_CERT_FILE=" + (d / "ca.pem").string()}),
                  out("host").string());
    ASSERT_TRUE(eventually([&] { return (host_win_ = find_window(host_x_->display())).has_value(); }, 20s, 100ms))
        << ql_test::read_file(out("host"));

    // The page offers the update some seconds after it started: its orange button, top right.
    Box button;
    auto offer_shown = [&](const Shot& s) {
        button = {};
        for (int y = 45; y < 160; ++y)
            for (int x = 560; x < 800; ++x)
                if (near(s.at(x, y), brand, 30)) {
                    button.x0 = std::min(button.x0, x), button.y0 = std::min(button.y0, y);
                    button.x1 = std::max(button.x1, x + 1), button.y1 = std::max(button.y1, y + 1);
                }
        return !button.empty() && button.w() > 60 && button.h() > 15;
    };
    Shot s;
    ASSERT_TRUE(screen_shows(host_x_->display(), offer_shown, 30s, s)) << log("host");
    host_shot("quit-update-1-offer.png");
    click_host(Spot{(button.x0 + button.x1) / 2, (button.y0 + button.y1) / 2});
    // The quit must meet the download under way, not an idle window.
    ASSERT_TRUE(eventually([&] { return log("host").find("[viewer] update: download started") != std::string::npos; },
                           20s, 100ms))
        << log("host");
    std::this_thread::sleep_for(1s);
    host_shot("quit-update-2-downloading.png");
    ASSERT_EQ(log("host").find("download finished"), std::string::npos) << log("host");
    ask_window_to_close(host_x_->display(), *host_win_);
    expect_clean_quit(*host_, log_path("host"), out("host"));
}
