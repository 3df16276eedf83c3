#include "platform/x11_capture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <libyuv/scale_argb.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cmath>
#include <cstring>

#include "platform/x11_connection.hpp"

namespace quorlink_desktop::platform {

std::uint32_t scaled_width(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t out_height) {
    if (src_height == 0) return 2;
    double w = double(src_width) * out_height / src_height;
    auto even = static_cast<std::uint32_t>(std::lround(w / 2.0)) * 2;
    return even < 2 ? 2 : even;
}

namespace {

// X hands 32-bit pixels as B, G, R and an undefined 4th byte; read as
// little-endian words the 4th byte is the top one.
constexpr std::uint32_t opaque_alpha = 0xFF000000u;

void make_opaque(std::uint8_t* bgra, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint32_t px;
        std::memcpy(&px, bgra + i * 4, 4);
        px |= opaque_alpha;
        std::memcpy(bgra + i * 4, &px, 4);
    }
}

void copy_opaque(std::uint8_t* dst, const std::uint8_t* src, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint32_t px;
        std::memcpy(&px, src + i * 4, 4);
        px |= opaque_alpha;
        std::memcpy(dst + i * 4, &px, 4);
    }
}

}  // namespace

struct X11ScreenCapture::Impl {
    std::unique_ptr<XConnection> conn;
    std::uint32_t out_height = 0;
    Window root = 0;
    std::uint32_t root_w = 0, root_h = 0;
    XShmSegmentInfo shm{};
    XImage* image = nullptr;
    bool attached = false;
    bool have_damage = false;
    int damage_event_base = 0;
    Damage damage = 0;
    bool dirty = true;  // the first call grabs

    ~Impl() { release_shm(); if (damage && !conn->lost()) XDamageDestroy(conn->dpy(), damage); }

    Display* dpy() const { return conn->dpy(); }

    std::string lost_text() const { return fmt::format("X display \"{}\" connection lost", conn->name()); }

    void release_shm() {
        if (attached && !conn->lost()) {
            XShmDetach(dpy(), &shm);
            XSync(dpy(), False);
        }
        attached = false;
        if (image) {
            image->data = nullptr;  // the segment is not Xlib's to free
            XDestroyImage(image);
            image = nullptr;
        }
        if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
        shm = {};
    }

    rc_net::Result<void> setup_shm() {
        release_shm();
        XWindowAttributes wa{};
        if (!XGetWindowAttributes(dpy(), root, &wa) || conn->lost())
            return rc_net::fail("cannot read the root window of X display \"{}\"", conn->name());
        root_w = static_cast<std::uint32_t>(wa.width);
        root_h = static_cast<std::uint32_t>(wa.height);
        image = XShmCreateImage(dpy(), wa.visual, static_cast<unsigned>(wa.depth), ZPixmap, nullptr, &shm,
                                root_w, root_h);
        if (!image) return rc_net::fail("cannot make a shared-memory image on X display \"{}\"", conn->name());
        // Our pixels are B, G, R, X in memory: 32 bits, red in the third byte.
        if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst || image->red_mask != 0xff0000 ||
            image->green_mask != 0xff00 || image->blue_mask != 0xff)
            return rc_net::fail("X display \"{}\" has a pixel format other than 32-bit BGRX (depth {}, {} bits per pixel)",
                                conn->name(), wa.depth, image->bits_per_pixel);
        shm.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
        if (shm.shmid < 0) return rc_net::fail("shmget failed: {}", std::strerror(errno));
        shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
        if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
            shmctl(shm.shmid, IPC_RMID, nullptr);
            return rc_net::fail("shmat failed: {}", std::strerror(errno));
        }
        shm.readOnly = False;
        XShmAttach(dpy(), &shm);
        XSync(dpy(), False);
        // Marked for removal now, so the segment goes away with the last
        // detach even if this process dies.
        shmctl(shm.shmid, IPC_RMID, nullptr);
        if (conn->lost()) return rc_net::fail(lost_text());
        if (auto err = conn->take_error())
            return rc_net::fail("MIT-SHM attach failed on X display \"{}\": {}", conn->name(), *err);
        attached = true;
        return {};
    }

    void handle_events() {
        while (!conn->lost() && XPending(dpy()) > 0) {
            XEvent ev;
            XNextEvent(dpy(), &ev);
            if (have_damage && ev.type == damage_event_base + XDamageNotify) {
                dirty = true;
            } else if (ev.type == ConfigureNotify && ev.xconfigure.window == root) {
                if (std::uint32_t(ev.xconfigure.width) != root_w || std::uint32_t(ev.xconfigure.height) != root_h) {
                    root_w = 0;  // re-made at the next grab
                    dirty = true;
                }
            }
        }
    }

    rc_net::Result<BgraImage> grab_once() {
        if (root_w == 0 || !attached)
            if (auto r = setup_shm(); !r) return std::unexpected(r.error());
        if (!XShmGetImage(dpy(), root, image, 0, 0, AllPlanes)) {
            if (conn->lost()) return rc_net::fail(lost_text());
            auto err = conn->take_error();
            return rc_net::fail("XShmGetImage failed on X display \"{}\": {}", conn->name(),
                                err ? *err : std::string("no reason given"));
        }
        BgraImage out;
        out.height = out_height;
        out.width = scaled_width(root_w, root_h, out_height);
        out.bytes.resize(std::size_t(out.width) * out.height * 4);
        auto* src = reinterpret_cast<const std::uint8_t*>(image->data);
        if (out.width == root_w && out.height == root_h) {
            for (std::uint32_t y = 0; y < root_h; ++y)
                copy_opaque(out.bytes.data() + std::size_t(y) * root_w * 4,
                            src + std::size_t(y) * image->bytes_per_line, root_w);
        } else {
            libyuv::ARGBScale(src, image->bytes_per_line, int(root_w), int(root_h), out.bytes.data(),
                              int(out.width * 4), int(out.width), int(out.height), libyuv::kFilterBox);
            make_opaque(out.bytes.data(), std::size_t(out.width) * out.height);
        }
        return out;
    }

    rc_net::Result<BgraImage> grab() {
        auto r = grab_once();
        if (!r && !conn->lost()) {
            // The root may have been resized under us (RandR): size anew once.
            root_w = 0;
            r = grab_once();
        }
        return r;
    }
};

X11ScreenCapture::X11ScreenCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11ScreenCapture::~X11ScreenCapture() = default;

rc_net::Result<std::unique_ptr<X11ScreenCapture>> X11ScreenCapture::build(std::uint32_t out_height) {
    auto conn = XConnection::open();
    if (!conn) return std::unexpected(conn.error());
    auto impl = std::make_unique<Impl>();
    impl->conn = std::move(*conn);
    impl->out_height = out_height;
    Display* dpy = impl->dpy();
    const std::string& name = impl->conn->name();
    if (!XShmQueryExtension(dpy)) return rc_net::fail("X display \"{}\" has no MIT-SHM extension", name);
    impl->root = DefaultRootWindow(dpy);
    // Root size changes arrive as ConfigureNotify.
    XSelectInput(dpy, impl->root, StructureNotifyMask);
    int damage_error_base = 0;
    if (XDamageQueryExtension(dpy, &impl->damage_event_base, &damage_error_base)) {
        impl->damage = XDamageCreate(dpy, impl->root, XDamageReportNonEmpty);
        impl->have_damage = true;
    }
    if (auto r = impl->setup_shm(); !r) return std::unexpected(r.error());
    if (auto err = impl->conn->take_error())
        return rc_net::fail("cannot watch X display \"{}\" for changes: {}", name, *err);
    return std::unique_ptr<X11ScreenCapture>(new X11ScreenCapture(std::move(impl)));
}

rc_net::Result<bool> X11ScreenCapture::wait_for_change(std::chrono::microseconds max_wait) {
    Impl& s = *impl_;
    if (s.conn->lost()) return rc_net::fail(s.lost_text());
    s.handle_events();
    if (!s.dirty && !s.conn->lost()) {
        pollfd pfd{ConnectionNumber(s.dpy()), POLLIN, 0};
        int timeout_ms = static_cast<int>((max_wait.count() + 999) / 1000);
        if (::poll(&pfd, 1, timeout_ms) > 0) s.handle_events();
    }
    if (s.conn->lost()) return rc_net::fail(s.lost_text());
    return s.dirty || !s.have_damage;
}

rc_net::Result<BgraImage> X11ScreenCapture::grab() {
    Impl& s = *impl_;
    s.dirty = false;
    // Cleared before the grab, so changes made during it raise a new event.
    if (s.have_damage && !s.conn->lost()) XDamageSubtract(s.dpy(), s.damage, None, None);
    return s.grab();
}

rc_net::Result<void> probe_screen_capture() {
    auto cap = X11ScreenCapture::build(2);
    if (!cap) return std::unexpected(cap.error());
    auto img = (*cap)->grab();
    if (!img) return std::unexpected(img.error());
    return {};
}

}  // namespace quorlink_desktop::platform
