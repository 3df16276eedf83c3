// Shared scaffolding of the session tests: a multi-threaded asio runtime, a
// connected host/viewer pair in one process, and VP8 frames from libvpx.
#pragma once

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ql_test/poll.hpp"
#include "ql_test/runtime.hpp"
#include "rc_codec/vp8.hpp"
#include "rc_net/session.hpp"

namespace rc_net::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The test runtime; the sessions that offer and answer made on it are closed
// before it goes.
class Runtime : public ql_test::Runtime {
public:
    explicit Runtime(int threads = 4) : ql_test::Runtime(threads) {}
    ~Runtime() override {
        for (auto& s : tracked_) {
            try {
                (void)run(s->close(), 10s);
            } catch (...) {
            }
        }
        tracked_.clear();
        shut_down();
    }

    using ql_test::Runtime::run;
    // Offer and answer: the new session is closed when the runtime goes.
    Result<Session::Opened> run(asio::awaitable<Result<Session::Opened>> aw, std::chrono::milliseconds limit = 30s) {
        auto r = ql_test::Runtime::run(std::move(aw), limit);
        if (r) tracked_.push_back(r->session);
        return r;
    }

private:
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
        if (auto v = rx.try_recv()) return v;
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

using ql_test::eventually;

// Real VP8 frames of a moving picture, from the program's own encoder.
class Vp8Source {
public:
    Vp8Source(unsigned w = 320, unsigned h = 240, unsigned kbps = 800) : w_(w), h_(h), i420_(w * h * 3 / 2) {
        rc_codec::EncoderOpts opts;
        opts.cpu_used = 8;
        auto enc = rc_codec::Vp8Encoder::with_opts(w, h, kbps, opts);
        if (!enc) throw std::runtime_error("encoder: " + enc.error().message);
        enc_.emplace(std::move(*enc));
    }
    std::vector<uint8_t> next(bool key = false) {
        for (;;) {
            for (unsigned y = 0; y < h_; ++y)
                for (unsigned x = 0; x < w_; ++x) i420_[y * w_ + x] = static_cast<uint8_t>(x + y + n_ * 3);
            std::fill(i420_.begin() + w_ * h_, i420_.end(), 128);
            auto f = enc_->encode(i420_, n_++, key);
            if (!f) throw std::runtime_error("encode: " + f.error().message);
            if (!f->data.empty()) return std::move(f->data);  // empty: rate control skipped it
        }
    }

private:
    unsigned w_, h_;
    int64_t n_ = 0;
    std::vector<uint8_t> i420_;
    std::optional<rc_codec::Vp8Encoder> enc_;
};

class Vp8Sink {
public:
    Vp8Sink() {
        auto dec = rc_codec::Vp8Decoder::create();
        if (!dec) throw std::runtime_error("decoder: " + dec.error().message);
        dec_.emplace(std::move(*dec));
    }
    // True when the frame decodes to a picture of the expected size.
    bool decode(const std::vector<uint8_t>& frame, unsigned w, unsigned h) {
        auto pic = dec_->decode(frame, 4096, 4096);
        return pic && pic->width == w && pic->height == h;
    }

private:
    std::optional<rc_codec::Vp8Decoder> dec_;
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
