// Whether the next encoded frame must be a keyframe. Three kinds of reason
// meet here: the viewer's request (a picture-loss indication or its "q"
// message, raised on the session's threads), a frame the video-send task
// could not send (raised by that task), and what the encode thread knows
// itself (a frame discarded at the hand-over, a forced keyframe the encoder
// skipped, frames taken before the link could carry video).
//
// A viewer's request that comes within one response time of the last
// keyframe waits until that time has passed: the keyframe in flight may
// already answer it, and answering every repeat of it sends keyframe after
// keyframe into a link that is already full. It is never dropped.
//
// Threads: the two shared flags are atomics that other threads raise; the
// object itself is used on the encode thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace quorlink_desktop::host {

class KeyframeNeed {
public:
    using Clock = std::chrono::steady_clock;

    // Either flag may be null (no such source).
    KeyframeNeed(std::shared_ptr<std::atomic<bool>> requested, std::shared_ptr<std::atomic<bool>> resync)
        : requested_(std::move(requested)), resync_(std::move(resync)) {}

    // The encode thread's own reason.
    void owe() { owed_ = true; }
    // A keyframe was handed over.
    void sent(Clock::time_point now) {
        owed_ = false;
        last_keyframe_ = now;
    }

    // Some reason is due now (nothing is taken).
    bool due(Clock::time_point now, Clock::duration response) const;

    struct Taken {
        bool force = false;      // the next frame must be a keyframe
        bool requested = false;  // the viewer asked (for the log line)
    };
    // Takes every reason that is due for the frame about to be encoded; a
    // request that must still wait stays raised, unless that frame is a
    // keyframe anyway (`scheduled`), which answers it.
    Taken take(Clock::time_point now, Clock::duration response, bool scheduled = false);

private:
    bool request_waits(Clock::time_point now, Clock::duration response) const {
        return last_keyframe_ && now - *last_keyframe_ < response;
    }

    std::shared_ptr<std::atomic<bool>> requested_;
    std::shared_ptr<std::atomic<bool>> resync_;
    bool owed_ = false;
    std::optional<Clock::time_point> last_keyframe_;
};

}  // namespace quorlink_desktop::host
