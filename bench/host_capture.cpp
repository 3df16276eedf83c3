// X11 screen capture under a private Xvfb: milliseconds per grab at each
// output height, and sustained frames per second while the screen changes
// all the time. Run by hand inside the test network, whose private abstract
// socket namespace keeps X clients off other servers of the same number:
//   scripts/netns-run build/release/bench/bench_host_capture
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11_capture.hpp"

using Clock = std::chrono::steady_clock;
using quorlink_desktop::platform::X11ScreenCapture;

namespace {

struct Server {
    pid_t pid = -1;
    std::string display;
    Server(int w, int h) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 2);
            std::string fd = std::to_string(fds[1]), screen = std::to_string(w) + "x" + std::to_string(h) + "x24";
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                   "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string n;
        char c;
        pollfd p{fds[0], POLLIN, 0};
        while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') n.push_back(c);
        close(fds[0]);
        display = ":" + n;
        setenv("DISPLAY", display.c_str(), 1);
    }
    ~Server() {
        if (pid > 0) kill(pid, SIGTERM), waitpid(pid, nullptr, 0);
    }
};

// Keeps the whole screen changing: a moving grid of coloured rectangles.
void paint_forever(std::atomic<bool>& stop, int w, int h) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    for (unsigned i = 0; !stop; ++i) {
        for (int y = 0; y < h; y += 120)
            for (int x = 0; x < w; x += 160) {
                XSetForeground(d, gc, (i * 2654435761u + unsigned(x * 31 + y)) & 0xffffff);
                XFillRectangle(d, root, gc, x, y, 160, 120);
            }
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
}

void run(int w, int h) {
    Server server(w, h);
    std::printf("screen %dx%d (%s)\n", w, h, server.display.c_str());
    for (std::uint32_t out : {720u, 1080u, 1440u}) {
        auto cap = X11ScreenCapture::build(out);
        if (!cap) {
            std::printf("  build failed: %s\n", cap.error().message.c_str());
            continue;
        }
        constexpr int grabs = 60;
        std::uint32_t ow = 0;
        auto t0 = Clock::now();
        for (int i = 0; i < grabs; ++i) {
            auto img = (*cap)->grab();
            if (!img) {
                std::printf("  grab failed: %s\n", img.error().message.c_str());
                break;
            }
            ow = img->width;
        }
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / grabs;
        // Sustained: frames the damage-driven path delivers per second while
        // another client repaints the whole screen every few milliseconds.
        std::atomic<bool> stop{false};
        std::thread painter(paint_forever, std::ref(stop), w, h);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int frames = 0;
        auto t1 = Clock::now();
        while (Clock::now() - t1 < std::chrono::seconds(2)) {
            auto changed = (*cap)->wait_for_change(std::chrono::milliseconds(100));
            if (changed && *changed && (*cap)->grab()) ++frames;
        }
        double secs = std::chrono::duration<double>(Clock::now() - t1).count();
        stop = true;
        painter.join();
        std::printf("  -> %ux%u: %.2f ms per grab and scale (still screen), %.1f frames/s sustained (changing screen, unpaced)\n", ow, out, ms,
                    frames / secs);
    }
}

}  // namespace

int main() {
    run(1920, 1080);
    run(2560, 1440);
}
