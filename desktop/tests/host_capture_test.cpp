// Main-display capture under a private Xvfb: a small X client of the test
// paints the screen, the capture thread must show it.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that clash with it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <chrono>
#include <thread>

#include "host/input_inject.hpp"
#include "host_capture_fixture.hpp"
#include "ql_test/poll.hpp"
#include "ql_test/xvfb.hpp"
#include "platform/x11_capture.hpp"
#include "platform/x11_connection.hpp"

using namespace quorlink_desktop;
using namespace std::chrono_literals;

namespace {

// The test's own X client, drawing on the root window and in windows.
class Painter {
public:
    Painter() : dpy_(XOpenDisplay(nullptr)) {
        if (dpy_) root_ = DefaultRootWindow(dpy_), gc_ = XCreateGC(dpy_, root_, 0, nullptr);
    }
    ~Painter() {
        if (dpy_) XFreeGC(dpy_, gc_), XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }
    void fill(Drawable d, unsigned long rgb, int x, int y, unsigned w, unsigned h) {
        XSetForeground(dpy_, gc_, rgb);
        XFillRectangle(dpy_, d, gc_, x, y, w, h);
        XSync(dpy_, False);
    }
    void fill_root(unsigned long rgb, int x, int y, unsigned w, unsigned h) { fill(root_, rgb, x, y, w, h); }
    // A mapped, unmanaged window; its contents are the caller's to draw.
    Window window(int x, int y, unsigned w, unsigned h) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = 0;
        Window win = XCreateWindow(dpy_, root_, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect | CWBackPixel, &a);
        XMapWindow(dpy_, win);
        XSync(dpy_, False);
        return win;
    }

private:
    Display* dpy_;
    Window root_ = 0;
    GC gc_{};
};

std::array<std::uint8_t, 4> pixel(const host::Frame& f, std::uint64_t x, std::uint64_t y) {
    std::size_t stride = f.bgra.size() / f.height;
    const std::uint8_t* p = f.bgra.data() + y * stride + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

using Bgra = std::array<std::uint8_t, 4>;

// The scaler's filter may darken flat areas by up to 2 levels.
bool near(const Bgra& got, const Bgra& want, int tolerance) {
    for (std::size_t i = 0; i < 4; ++i)
        if (std::abs(int(got[i]) - int(want[i])) > tolerance) return false;
    return true;
}
constexpr Bgra red{0, 0, 255, 255}, green{0, 255, 0, 255}, blue{255, 0, 0, 255}, white{255, 255, 255, 255},
    yellow{0, 255, 255, 255}, magenta{255, 0, 255, 255};

// Four quadrants, one colour each.
void paint_quadrants(Painter& p) {
    p.fill_root(0xFF0000, 0, 0, 960, 540);
    p.fill_root(0x00FF00, 960, 0, 960, 540);
    p.fill_root(0x0000FF, 0, 540, 960, 540);
    p.fill_root(0xFFFFFF, 960, 540, 960, 540);
}

std::optional<host::Frame> wait_frame(host::FrameSlot& slot, std::chrono::milliseconds timeout) {
    std::optional<host::Frame> f;
    ql_test::eventually([&] { return (f = slot.take()).has_value(); }, timeout);
    return f;
}

}  // namespace

class X11Capture : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("RC_SYNTH_CAPTURE");
        ASSERT_TRUE(xvfb.running());
        painter = std::make_unique<Painter>();
        ASSERT_TRUE(painter->ok());
    }
    ql_test::Xvfb xvfb{{.export_env = true}};
    std::unique_ptr<Painter> painter;  // the test's own client
};

TEST_F(X11Capture, captures_the_pattern_at_each_target_height) {
    paint_quadrants(*painter);
    struct Case {
        std::uint32_t height;
        std::uint64_t width, out_height;
    };
    // 900 is captured at 1080 lines; 1440 is scaled up from the 1080-line screen.
    for (Case c : {Case{720, 1280, 720}, Case{1080, 1920, 1080}, Case{900, 1920, 1080}, Case{1440, 2560, 1440}}) {
        test::RunningCapture cap(c.height, 30);
        auto f = wait_frame(*cap.args.slot, 10s);
        ASSERT_TRUE(f) << c.height << ": " << cap.args.slot->take_error().value_or("no frame");
        EXPECT_EQ(f->width, c.width) << c.height;
        EXPECT_EQ(f->height, c.out_height) << c.height;
        ASSERT_EQ(f->bgra.size(), f->width * f->height * 4);
        auto qx = f->width / 4, qy = f->height / 4;
        const int tol = c.out_height == 1080 ? 0 : 2;  // unscaled at 1080: exact
        const std::pair<std::array<std::uint64_t, 2>, Bgra> probes[] = {
            {{qx, qy}, red},         {{3 * qx, qy}, green},        {{qx, 3 * qy}, blue},
            {{3 * qx, 3 * qy}, white}, {{0, 0}, red},                {{f->width - 1, f->height - 1}, white},
            {{qx - 8, qy}, red},     {{qx * 2 + 8, qy}, green},    {{qx, qy * 2 + 8}, blue}};
        for (auto [at, want] : probes) {
            auto got = pixel(*f, at[0], at[1]);
            EXPECT_TRUE(near(got, want, tol)) << c.height << " at " << at[0] << "," << at[1] << ": " << int(got[0])
                                              << " " << int(got[1]) << " " << int(got[2]) << " " << int(got[3]);
            EXPECT_EQ(got[3], 255);
        }
    }
}

TEST_F(X11Capture, unchanged_screen_gives_no_new_frame_and_a_change_gives_one) {
    paint_quadrants(*painter);
    test::RunningCapture cap(1080, 30);
    ASSERT_TRUE(wait_frame(*cap.args.slot, 10s));
    auto delivered = cap.args.slot->delivered();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(cap.args.slot->delivered(), delivered);
    EXPECT_FALSE(cap.args.slot->take());

    // Drawing on the root.
    painter->fill_root(0xFFFF00, 100, 100, 200, 200);
    auto f = wait_frame(*cap.args.slot, 5s);
    ASSERT_TRUE(f);
    EXPECT_EQ(pixel(*f, 150, 150), yellow);
    EXPECT_EQ(pixel(*f, 400, 150), red);

    // Drawing inside an application window counts too.
    Window win = painter->window(1200, 700, 300, 200);
    wait_frame(*cap.args.slot, 2s);  // the window's own appearance
    painter->fill(win, 0xFF00FF, 0, 0, 300, 200);
    ASSERT_TRUE(ql_test::eventually(
        [&] {
            auto g = cap.args.slot->take();
            return g && pixel(*g, 1300, 800) == magenta;
        },
        5s));
    EXPECT_FALSE(cap.args.slot->take_error());
}

TEST_F(X11Capture, lost_display_becomes_a_capture_error_not_an_exit) {
    test::RunningCapture cap(720, 30);
    ASSERT_TRUE(wait_frame(*cap.args.slot, 10s));
    painter.reset();  // Xlib's default handler would end this test process
    xvfb.kill_server();
    ASSERT_TRUE(ql_test::eventually([&] { return cap.ended->load(); }, 5s));
    auto err = cap.args.slot->take_error();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind("get_next_frame: ", 0), 0u) << *err;
    EXPECT_NE(err->find("connection lost"), std::string::npos) << *err;
}

TEST(X11CaptureNoDisplay, build_failure_names_the_display) {
    ::unsetenv("RC_SYNTH_CAPTURE");
    ::setenv("DISPLAY", ":9998", 1);
    test::RunningCapture cap(1080, 30);
    ASSERT_TRUE(ql_test::eventually([&] { return cap.ended->load(); }, 5s));
    EXPECT_EQ(cap.args.slot->take_error(), "build failed: cannot open X display \":9998\"");
    EXPECT_FALSE(cap.args.slot->take());
    ::unsetenv("DISPLAY");
}

TEST_F(X11Capture, screen_capture_available_with_a_working_display) { EXPECT_TRUE(screen_capture_available()); }

TEST(X11CaptureScaling, width_keeps_aspect_and_is_even) {
    const std::array<std::uint32_t, 4> cases[] = {
        {1920, 1080, 720, 1280}, {1920, 1080, 1440, 2560}, {1920, 1200, 1080, 1728}, {1366, 768, 720, 1280},
        {1366, 768, 1080, 1920}, {1, 1, 2, 2}};
    for (auto [w, h, out_h, want] : cases) EXPECT_EQ(platform::scaled_width(w, h, out_h), want) << w << "x" << h << "@" << out_h;
}

TEST_F(X11Capture, protocol_error_on_our_connection_is_recorded_not_fatal) {
    auto conn = platform::XConnection::open();
    ASSERT_TRUE(conn) << conn.error().message;
    XMapWindow((*conn)->dpy(), 0x7ffff0);  // no such window: BadWindow
    XSync((*conn)->dpy(), False);
    auto err = (*conn)->take_error();
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("BadWindow"), std::string::npos) << *err;
    EXPECT_FALSE((*conn)->take_error());
    EXPECT_FALSE((*conn)->lost());
}

TEST_F(X11Capture, constant_change_is_captured_at_most_at_the_frame_rate) {
    test::RunningCapture cap(720, 30);
    ASSERT_TRUE(wait_frame(*cap.args.slot, 10s));
    auto start = cap.args.slot->delivered();
    auto t0 = std::chrono::steady_clock::now();
    for (unsigned i = 0; std::chrono::steady_clock::now() - t0 < 1s; ++i) {
        painter->fill_root(i % 2 ? 0x00FF00 : 0xFF0000, 0, 0, 64, 64);
        std::this_thread::sleep_for(2ms);
    }
    auto frames = cap.args.slot->delivered() - start;
    EXPECT_LE(frames, 32u);  // 30 per second, and one at each end
    EXPECT_GE(frames, 5u);
}

TEST(X11CaptureNoDisplay, wedged_server_is_refused_within_the_deadline) {
    ::unsetenv("RC_SYNTH_CAPTURE");
    // A "server" that accepts nothing and answers nothing, where Xlib looks
    // first: the abstract socket of display 187.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const char name[] = "/tmp/.X11-unix/X187";
    std::memcpy(addr.sun_path + 1, name, sizeof name - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), socklen_t(offsetof(sockaddr_un, sun_path) + sizeof name)),
              0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ::setenv("DISPLAY", ":187", 1);
    auto t0 = std::chrono::steady_clock::now();
    // The capture thread and the input thread wait for it as long.
    test::RunningCapture cap(1080, 30);
    auto [tx, rx] = host::make_input_channel();
    std::vector<std::string> input_log;
    std::thread input([rx = std::move(rx), &input_log]() mutable {
        host::input_thread(std::move(rx), [&](std::string_view l) { input_log.emplace_back(l); });
    });
    tx.try_send(host::KeyInput{0, true});
    tx.reset();

    EXPECT_FALSE(screen_capture_available());
    EXPECT_TRUE(ql_test::eventually([&] { return cap.ended->load(); }, 3s));
    input.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 9s);
    EXPECT_EQ(cap.args.slot->take_error(), "build failed: X display \":187\" did not answer within 5 s");
    ASSERT_EQ(input_log.size(), 1u);
    EXPECT_EQ(input_log[0], "[host] input injection unavailable: X display \":187\" did not answer within 5 s");
    ::close(fd);  // the calls left behind now fail and end
    ::unsetenv("DISPLAY");
    std::this_thread::sleep_for(200ms);
}

namespace {
int toolkit_errors = 0;
int toolkit_handler(Display*, XErrorEvent*) {
    ++toolkit_errors;
    return 0;
}
}  // namespace

TEST_F(X11Capture, toolkit_handlers_installed_later_still_serve_their_own_display) {
    auto first = platform::XConnection::open();
    ASSERT_TRUE(first);
    // A toolkit opening its display now puts its handler over ours.
    XSetErrorHandler(toolkit_handler);
    auto second = platform::XConnection::open();
    ASSERT_TRUE(second);
    for (auto* c : {first->get(), second->get()}) {
        XMapWindow(c->dpy(), 0x7ffff0);
        XSync(c->dpy(), False);
        EXPECT_TRUE(c->take_error());
    }
    EXPECT_EQ(toolkit_errors, 0);
    // The toolkit's own connection: its handler, not ours.
    Display* toolkit = XOpenDisplay(nullptr);
    ASSERT_TRUE(toolkit);
    XMapWindow(toolkit, 0x7ffff0);
    XSync(toolkit, False);
    EXPECT_EQ(toolkit_errors, 1);
    XCloseDisplay(toolkit);
}
