// Whether the next encoded frame must be a keyframe. Three kinds of reason
// meet here: the viewer's request (a picture-loss indication or its "q"
// message, raised on the session's threads), a frame the video-send task
// could not send (raised by that task), and what the encode thread knows
// itself (a frame discarded at the hand-over, a forced keyframe the encoder
// skipped, frames taken before the link could carry video).
//
// Threads: the two shared flags are atomics that other threads raise; the
// object itself is used on the encode thread only.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace quorlink_desktop::host {

class KeyframeNeed {
public:
    // Either flag may be null (no such source).
    KeyframeNeed(std::shared_ptr<std::atomic<bool>> requested, std::shared_ptr<std::atomic<bool>> resync)
        : requested_(std::move(requested)), resync_(std::move(resync)) {}

    // The encode thread's own reason.
    void owe() { owed_ = true; }
    // A keyframe was handed over.
    void sent() { owed_ = false; }

    // Some reason is due now (nothing is taken).
    bool due() const;

    struct Taken {
        bool force = false;      // the next frame must be a keyframe
        bool requested = false;  // the viewer asked (for the log line)
    };
    // Takes every reason for the frame about to be encoded; a keyframe that
    // is due anyway (`scheduled`) answers them too.
    Taken take(bool scheduled = false);

private:
    std::shared_ptr<std::atomic<bool>> requested_;
    std::shared_ptr<std::atomic<bool>> resync_;
    bool owed_ = false;
};

}  // namespace quorlink_desktop::host
