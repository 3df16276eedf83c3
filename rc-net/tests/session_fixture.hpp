// Shared scaffolding of the session tests: a multi-threaded asio runtime, a
// connected host/viewer pair in one process, and VP8 frames from libvpx.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include "rc_net/session.hpp"

namespace rc_net::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class Runtime {
public:
    explicit Runtime(int threads = 4) : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        // Close what the test left open while the executor still exists: a
        // session's teardown must not outlive its runtime.
        for (auto& s : tracked_) {
            try {
                (void)run(s->close(), 10s);
            } catch (...) {
            }
        }
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    asio::io_context& io() { return io_; }

    // Runs a coroutine on the runtime and waits for it on this thread.
    template <class T>
    T run(asio::awaitable<T> aw, std::chrono::milliseconds limit = 30s) {
        auto fut = asio::co_spawn(io_, std::move(aw), asio::use_future);
        if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
        return fut.get();
    }
    void run(asio::awaitable<void> aw, std::chrono::milliseconds limit = 30s) {
        auto fut = asio::co_spawn(io_, std::move(aw), asio::use_future);
        if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
        fut.get();
    }
    // Offer and answer: the new session is closed when the runtime goes.
    Result<Session::Opened> run(asio::awaitable<Result<Session::Opened>> aw, std::chrono::milliseconds limit = 30s) {
        auto fut = asio::co_spawn(io_, std::move(aw), asio::use_future);
        if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
        auto r = fut.get();
        if (r) tracked_.push_back(r->session);
        return r;
    }
    // Starts a coroutine; the future tells when it is done.
    std::future<void> start(asio::awaitable<void> aw) { return asio::co_spawn(io_, std::move(aw), asio::use_future); }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<Session>> tracked_;
};

struct Side {
    std::shared_ptr<Session> session;
    IncomingReceiver rx;
};

struct Pair {
    Side host;
    Side viewer;
};

// Offer, answer and set_answer by hand; both channels open.
inline Pair connect_pair(Runtime& rt, std::vector<RtcIceServer> host_ice = {},
                         std::vector<RtcIceServer> viewer_ice = {}) {
    auto offer = rt.run(Session::offer(std::move(host_ice)));
    if (!offer) throw std::runtime_error("offer: " + offer.error().message);
    auto answer = rt.run(Session::answer(offer->sdp, std::move(viewer_ice)));
    if (!answer) throw std::runtime_error("answer: " + answer.error().message);
    auto applied = rt.run(offer->session->set_answer(answer->sdp));
    if (!applied) throw std::runtime_error("set_answer: " + applied.error().message);
    Pair p{{offer->session, std::move(offer->incoming)}, {answer->session, std::move(answer->incoming)}};
    rt.run(p.host.session->wait_open(), 15s);
    rt.run(p.viewer.session->wait_open(), 15s);
    return p;
}

// Next value within the limit (polling, so the receiver stays usable).
inline std::optional<Incoming> next_incoming(IncomingReceiver& rx, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (auto v = rx.try_receive()) return v;
        std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
}

// Next value of kind T, skipping others.
template <class T>
inline std::optional<T> next_of(IncomingReceiver& rx, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto v = next_incoming(rx, std::chrono::duration_cast<std::chrono::milliseconds>(
                                       end - std::chrono::steady_clock::now()));
        if (!v) return std::nullopt;
        if (auto* t = v->get_if<T>()) return std::move(*t);
    }
    return std::nullopt;
}

// Waits until pred() holds or the limit passes.
template <class P>
inline bool eventually(P pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// Real VP8 frames of a moving picture (libvpx realtime).
class Vp8Source {
public:
    Vp8Source(unsigned w = 320, unsigned h = 240) : w_(w), h_(h) {
        vpx_codec_enc_cfg_t cfg;
        vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0);
        cfg.g_w = w;
        cfg.g_h = h;
        cfg.g_timebase = {1, 30};
        cfg.rc_target_bitrate = 800;
        cfg.g_lag_in_frames = 0;
        cfg.kf_max_dist = 100000;
        cfg.g_error_resilient = 1;
        if (vpx_codec_enc_init(&enc_, vpx_codec_vp8_cx(), &cfg, 0)) throw std::runtime_error("vpx enc init");
        vpx_codec_control(&enc_, VP8E_SET_CPUUSED, 8);
        vpx_img_alloc(&img_, VPX_IMG_FMT_I420, w, h, 1);
    }
    ~Vp8Source() {
        vpx_img_free(&img_);
        vpx_codec_destroy(&enc_);
    }
    std::vector<uint8_t> next(bool key = false) {
        for (unsigned y = 0; y < h_; ++y)
            for (unsigned x = 0; x < w_; ++x)
                img_.planes[0][y * img_.stride[0] + x] = static_cast<uint8_t>(x + y + n_ * 3);
        for (int p = 1; p < 3; ++p)
            for (unsigned y = 0; y < h_ / 2; ++y)
                for (unsigned x = 0; x < w_ / 2; ++x) img_.planes[p][y * img_.stride[p] + x] = 128;
        vpx_codec_encode(&enc_, &img_, n_++, 1, key ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
        std::vector<uint8_t> out;
        vpx_codec_iter_t it = nullptr;
        while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&enc_, &it)) {
            if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
            auto* b = static_cast<const uint8_t*>(pkt->data.frame.buf);
            out.insert(out.end(), b, b + pkt->data.frame.sz);
        }
        return out;
    }

private:
    unsigned w_, h_;
    int64_t n_ = 0;
    vpx_codec_ctx_t enc_{};
    vpx_image_t img_{};
};

class Vp8Sink {
public:
    Vp8Sink() {
        if (vpx_codec_dec_init(&dec_, vpx_codec_vp8_dx(), nullptr, 0)) throw std::runtime_error("vpx dec init");
    }
    ~Vp8Sink() { vpx_codec_destroy(&dec_); }
    // True when the frame decodes to a picture of the expected size.
    bool decode(const std::vector<uint8_t>& frame, unsigned w, unsigned h) {
        if (vpx_codec_decode(&dec_, frame.data(), static_cast<unsigned>(frame.size()), nullptr, 0)) return false;
        vpx_codec_iter_t it = nullptr;
        vpx_image_t* img = vpx_codec_get_frame(&dec_, &it);
        return img && img->d_w == w && img->d_h == h;
    }

private:
    vpx_codec_ctx_t dec_{};
};

// Frames are held back until the link is up; push until `pred` holds.
template <class P>
inline void send_frames_until(Runtime& rt, Session& host, Vp8Source& src, P pred, int max_frames = 300) {
    for (int i = 0; i < max_frames && !pred(); ++i) {
        auto frame = src.next(host.keyframe_requested->exchange(false));
        auto r = rt.run(host.send_video(frame, 33ms));
        if (!r) throw std::runtime_error("send_video: " + r.error().message);
        std::this_thread::sleep_for(33ms);
    }
}

}  // namespace rc_net::test
