#include "viewer/frame_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quorlink_desktop {

namespace {

constexpr std::uint64_t skip_log_every = 150;

}  // namespace

bool is_vp8_keyframe(std::span<const std::uint8_t> f) {
    // RFC 6386 9.1: a 3-byte frame tag, then 0x9d 0x01 0x2a on a key frame.
    return f.size() >= 10 && (f[0] & 1) == 0 && f[3] == 0x9d && f[4] == 0x01 && f[5] == 0x2a;
}

void FrameQueue::skip(std::size_t n, bool& log_it) {
    if (n == 0) return;
    const std::uint64_t before = counts_.skipped;
    counts_.skipped += n;
    if (before == 0 || before / skip_log_every != counts_.skipped / skip_log_every) log_it = true;
}

void FrameQueue::drop_queued(std::deque<Vp8Frame>& into) {
    into.swap(q_);
    counts_.frames = 0;
    counts_.bytes = 0;
}

rc_net::SendOutcome FrameQueue::push(Vp8Frame frame) {
    std::deque<Vp8Frame> dropped;  // released outside the lock
    bool log_it = false, ask = false, keep = true;
    std::uint64_t skipped = 0;
    std::function<void()> want_keyframe;
    {
        std::lock_guard lock(mu_);
        if (senders_gone_ || receiver_gone_) return rc_net::SendOutcome::closed;
        ++counts_.pushed;
        const bool key = is_vp8_keyframe(frame);
        if (key) {
            awaiting_keyframe_ = false;
            skip(q_.size(), log_it);
            drop_queued(dropped);
        } else if (awaiting_keyframe_) {
            skip(1, log_it);
            ask = ++skipped_while_awaiting_ % limits_.reask_every == 0;
            keep = false;
        } else if (!q_.empty() &&
                   (q_.size() >= limits_.max_frames || counts_.bytes + frame.size() > limits_.max_bytes)) {
            // Behind by more than the bound: the chain is broken here.
            skip(q_.size() + 1, log_it);
            drop_queued(dropped);
            awaiting_keyframe_ = true;
            skipped_while_awaiting_ = 0;
            ask = true;
            keep = false;
        }
        if (keep) {
            counts_.bytes += frame.size();
            q_.push_back(std::move(frame));
            counts_.frames = q_.size();
            counts_.peak_frames = std::max(counts_.peak_frames, counts_.frames);
            counts_.peak_bytes = std::max(counts_.peak_bytes, counts_.bytes);
            cv_.notify_one();
        }
        if (ask) {
            ++counts_.keyframe_asks;
            want_keyframe = want_keyframe_;
        }
        skipped = counts_.skipped;
    }
    if (log_it && log_) log_(fmt::format("[viewer] decoder behind: {} frames skipped so far", skipped));
    if (want_keyframe) want_keyframe();
    return rc_net::SendOutcome::sent;
}

std::vector<Vp8Frame> FrameQueue::take_all() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return readable(); });
    std::vector<Vp8Frame> out;
    out.reserve(q_.size());
    for (auto& f : q_) out.push_back(std::move(f));
    q_.clear();
    counts_.frames = 0;
    counts_.bytes = 0;
    return out;
}

std::optional<Vp8Frame> FrameQueue::try_take() {
    std::lock_guard lock(mu_);
    if (q_.empty()) return std::nullopt;
    std::optional<Vp8Frame> f(std::move(q_.front()));
    q_.pop_front();
    counts_.bytes -= std::min(counts_.bytes, f->size());
    counts_.frames = q_.size();
    return f;
}

void FrameQueue::close_receiver() {
    std::deque<Vp8Frame> dropped;  // both released outside the lock
    std::function<void()> want_keyframe;
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    drop_queued(dropped);
    want_keyframe.swap(want_keyframe_);
    cv_.notify_all();
}

FrameQueue::Counts FrameQueue::counts() const {
    std::lock_guard lock(mu_);
    return counts_;
}

FrameChannelEnds make_frame_channel(std::shared_ptr<FrameQueue> queue) {
    if (!queue) queue = std::make_shared<FrameQueue>();
    return FrameChannelEnds{FrameSender(queue), FrameReceiver(queue)};
}

}  // namespace quorlink_desktop
