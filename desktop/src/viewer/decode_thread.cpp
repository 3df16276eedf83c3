#include "viewer/decode_thread.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <rc_codec/vp8.hpp>
#include <rc_net/error.hpp>
#include <turbojpeg.h>

#include "platform/thread_qos.hpp"

namespace quorlink_desktop {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::uint64_t ms_between(Clock::time_point a, Clock::time_point b) {
    return b <= a ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

std::uint32_t half_up(std::uint32_t v) { return v / 2 + (v & 1); }

// One TurboJPEG compressor and its output buffer, which the library grows.
class JpegCompressor {
public:
    static rc_net::Result<JpegCompressor> create() {
        tjhandle h = tjInitCompress();
        if (!h) return rc_net::fail("{}", tjGetErrorStr2(nullptr));
        return JpegCompressor(h);
    }
    JpegCompressor(JpegCompressor&& o) noexcept
        : h_(std::exchange(o.h_, nullptr)), buf_(std::exchange(o.buf_, nullptr)), cap_(std::exchange(o.cap_, 0)),
          quality_(o.quality_) {}
    JpegCompressor& operator=(JpegCompressor&&) = delete;
    ~JpegCompressor() {
        if (buf_) tjFree(buf_);
        if (h_) tjDestroy(h_);
    }

    // TurboJPEG 2.1 takes the quality with every compression, so applying it
    // cannot fail here.
    rc_net::Result<void> set_quality(int q) {
        quality_ = q;
        return {};
    }

    // Packed I420 of w x h as 4:2:0; the bytes in a vector of their length.
    rc_net::Result<std::vector<std::uint8_t>> compress_i420(std::span<const std::uint8_t> i420, std::uint32_t w,
                                                            std::uint32_t h) {
        const std::uint32_t cw = half_up(w), ch = half_up(h);
        if (i420.size() < std::size_t{w} * h + 2 * std::size_t{cw} * ch) return rc_net::fail("picture too short");
        const unsigned char* planes[3] = {i420.data(), i420.data() + std::size_t{w} * h,
                                          i420.data() + std::size_t{w} * h + std::size_t{cw} * ch};
        const int strides[3] = {static_cast<int>(w), static_cast<int>(cw), static_cast<int>(cw)};
        unsigned long size = cap_;
        int rc = tjCompressFromYUVPlanes(h_, planes, static_cast<int>(w), strides, static_cast<int>(h), TJSAMP_420,
                                         &buf_, &size, quality_, 0);
        if (rc != 0) {
            auto err = rc_net::fail("{}", tjGetErrorStr2(h_));
            // The buffer's size is unknown after a failed call: start afresh.
            if (buf_) tjFree(buf_);
            buf_ = nullptr;
            cap_ = 0;
            return err;
        }
        // The library may have grown the buffer: only the image size is known
        // to fit in it now.
        cap_ = size;
        return std::vector<std::uint8_t>(buf_, buf_ + size);
    }

private:
    explicit JpegCompressor(tjhandle h) : h_(h) {}
    tjhandle h_ = nullptr;
    unsigned char* buf_ = nullptr;
    unsigned long cap_ = 0;
    int quality_ = 90;
};

struct DiagWindow {
    std::uint64_t attempts = 0, stored = 0, batch_max = 0, starve_max_ms = 0, gap_max_ms = 0;
};

class DecodeLoop {
public:
    DecodeLoop(DecodeThreadIo& io, rc_codec::Vp8Decoder dec, JpegCompressor jpeg)
        : io_(io), dec_(std::move(dec)), jpeg_(std::move(jpeg)) {}

    void run() {
        for (;;) {
            auto waited_from = Clock::now();
            // What waits now is the batch: frames that come while it is
            // decoded wait for the next one, so a picture is handed over at
            // every wake however fast they come.
            auto frames = io_.frames.take_all();
            if (frames.empty()) return;
            note_starve(ms_between(waited_from, Clock::now()));

            const std::uint64_t batch = frames.size();
            for (const auto& f : frames) decode(f);
            frames.clear();
            five_.batch_max = std::max(five_.batch_max, batch);
            one_.batch_max = std::max(one_.batch_max, batch);
            five_.taken += batch;

            periodic_lines();
            if (picture_) hand_over();
        }
    }

private:
    struct Picture {
        std::span<const std::uint8_t> i420;  // in the decoder or in held_
        std::uint32_t width = 0, height = 0;
    };

    void note_starve(std::uint64_t ms) {
        five_.starve_max_ms = std::max(five_.starve_max_ms, ms);
        one_.starve_max_ms = std::max(one_.starve_max_ms, ms);
    }

    void decode(const std::vector<std::uint8_t>& frame) {
        ++one_.attempts;
        // The decoder's picture does not survive its next call, failed or
        // not: keep a copy of the one in hand.
        if (picture_ && picture_->i420.data() != held_.data()) {
            held_.assign(picture_->i420.begin(), picture_->i420.end());
            picture_->i420 = held_;
        }
        auto pic = dec_.decode(frame, decode_max_side, decode_max_side);
        if (!pic) {
            if (errors_.count())
                io_.log(fmt::format("[viewer] VP8 decode error #{} -> keyframe requested", errors_.number()));
            io_.keyframes.try_send(KeyframeWanted{});
            return;
        }
        picture_ = Picture{pic->i420, pic->width, pic->height};
    }

    void periodic_lines() {
        auto now = Clock::now();
        if (io_.diag && now - one_start_ >= 1s) {
            io_.log(fmt::format("[diag1s] viewer dec={} disp={} backlog={} starve={}ms gap={}ms", one_.attempts,
                                one_.stored, one_.batch_max, one_.starve_max_ms, one_.gap_max_ms));
            one_ = {};
            one_start_ = now;
        }
        if (now - five_start_ >= 5s) {
            double secs = std::chrono::duration<double>(now - five_start_).count();
            io_.log(format_pump_line(five_, secs, errors_.number(), ladder_));
            five_ = {};
            five_.errors_at_start = errors_.number();
            five_start_ = now;
        }
    }

    void hand_over() {
        Picture pic = *std::exchange(picture_, std::nullopt);
        auto stage_start = Clock::now();
        const auto& rung = ladder_.current();
        std::optional<jpegctl::Downscaled> shrunk;
        if (rung.max_width && pic.width > *rung.max_width) {
            shrunk = jpegctl::downscale_i420(pic.i420, pic.width, pic.height, *rung.max_width);
            pic = Picture{shrunk->i420, shrunk->width, shrunk->height};
        }
        if (applied_quality_ != rung.quality) {
            if (!jpeg_.set_quality(rung.quality)) return;  // retried with the next picture
            applied_quality_ = rung.quality;
        }
        auto bytes = jpeg_.compress_i420(pic.i420, pic.width, pic.height);
        if (!bytes) {
            if (errors_.count()) io_.log(fmt::format("[viewer] jpeg compress failed: {}", bytes.error().message));
            return;
        }
        auto now = Clock::now();
        const std::uint64_t hop = ms_between(stage_start, now);
        if (auto step = ladder_.on_hop(hop, ms_between(thread_start_, now))) {
            const auto& r = jpegctl::ladder_rungs[step->rung];
            io_.log(fmt::format("[viewer] jpeg ladder -> q{}{} (hop ema {:.0f}ms)", r.quality,
                                step->rung == jpegctl::last_rung ? " downscaled" : "", step->average));
        }
        five_.jpeg_sum_ms += hop;
        five_.jpeg_count += 1;
        five_.jpeg_max_ms = std::max(five_.jpeg_max_ms, hop);

        store_jpeg(*io_.slot, std::move(*bytes));
        auto stored_at = Clock::now();
        const std::uint64_t gap = ms_between(last_store_, stored_at);
        five_.gap_max_ms = std::max(five_.gap_max_ms, gap);
        one_.gap_max_ms = std::max(one_.gap_max_ms, gap);
        last_store_ = stored_at;
        ++five_.stored;
        ++one_.stored;
    }

    DecodeThreadIo& io_;
    rc_codec::Vp8Decoder dec_;
    JpegCompressor jpeg_;
    jpegctl::Ladder ladder_;
    std::optional<int> applied_quality_;
    ErrorCounter errors_;
    std::optional<Picture> picture_;
    std::vector<std::uint8_t> held_;
    const Clock::time_point thread_start_ = Clock::now();
    Clock::time_point last_store_ = thread_start_;
    Clock::time_point five_start_ = thread_start_;
    Clock::time_point one_start_ = thread_start_;
    PumpWindow five_;
    DiagWindow one_;
};

}  // namespace

std::string format_pump_line(const PumpWindow& w, double window_s, std::uint64_t errors_now,
                             const jpegctl::Ladder& ladder) {
    const double s = window_s > 0 ? window_s : 1;
    return fmt::format(
        "[viewer] pump/5s: dec={:.1f}/s disp={:.1f}/s errs={} backlog_max={} q={}{} jpeg_avg={}ms jpeg_max={}ms "
        "starve_max={}ms disp_gap_max={}ms",
        static_cast<double>(w.taken) / s, static_cast<double>(w.stored) / s, errors_now - w.errors_at_start,
        w.batch_max, ladder.current().quality, ladder.rung() == jpegctl::last_rung ? "s" : "",
        w.jpeg_sum_ms / std::max<std::uint64_t>(w.jpeg_count, 1), w.jpeg_max_ms, w.starve_max_ms, w.gap_max_ms);
}

void run_decode_thread(DecodeThreadIo io) {
    const bool qos = platform::set_thread_user_interactive();
    io.log(fmt::format("[viewer] decode thread qos: {}", qos ? "user-interactive" : "FAILED"));
    auto dec = rc_codec::Vp8Decoder::create();
    if (!dec) {
        io.log(fmt::format("[viewer] VP8 decoder init failed: {}", dec.error().message));
        return;
    }
    auto jpeg = JpegCompressor::create();
    if (!jpeg) {
        io.log(fmt::format("[viewer] turbojpeg init failed: {}", jpeg.error().message));
        return;
    }
    DecodeLoop loop(io, std::move(*dec), std::move(*jpeg));
    loop.run();
}

std::uint64_t wall_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void store_jpeg(JpegFrameSlot& slot, std::vector<std::uint8_t> jpeg) {
    std::optional<std::vector<std::uint8_t>> older;  // freed outside the lock
    {
        std::lock_guard lock(slot.mutex);
        older = std::exchange(slot.jpeg, std::move(jpeg));
        // Under the lock, so a reader that copies the picture gets its own time.
        slot.stored_ms.store(wall_ms());
    }
}

std::vector<std::uint8_t> take_frame(JpegFrameSlot& slot) {
    slot.pulled_ms.store(wall_ms());
    std::optional<std::vector<std::uint8_t>> taken;
    {
        std::lock_guard lock(slot.mutex);
        taken = std::exchange(slot.jpeg, std::nullopt);
    }
    return taken ? std::move(*taken) : std::vector<std::uint8_t>{};
}

}  // namespace quorlink_desktop
