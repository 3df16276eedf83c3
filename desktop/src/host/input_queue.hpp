// The queue from a host pipeline's viewer-request task to its input thread.
// The viewer sends faster than X can type (text goes at about 80 characters
// a second), so the queue is bounded, and what it refuses is chosen so that
// nothing is left half done on the host:
//  - a mouse move or drag right behind another of its kind replaces it (the
//    pointer only needs the newest position);
//  - past the bound, key presses, clicks, scrolls and texts are refused, a
//    press whole: a refused key or button down also refuses its up, and an
//    up whose down was queued is always taken, so nothing stays held;
//  - a text is cut to what one message types (max_text_chars) as it enters.
// The first refusal of a queue (one per session) is logged.
//
// Threads: the sender's try_send never waits and may be called from any
// thread; one thread receives. The counters may be read from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <rc_net/channel.hpp>

#include "host/host_log.hpp"
#include "host/input_message.hpp"
#include "queue_ends.hpp"

namespace quorlink_desktop::host {

struct InputQueueLimits {
    std::size_t max_messages = 512;
    std::size_t max_text_bytes = 16384;  // of the queued texts' UTF-8, after the cut
};

class InputQueue : public QueueCore<InputMessage> {
public:
    explicit InputQueue(LogFn log = {}, InputQueueLimits limits = {}) : log_(std::move(log)), limits_(limits) {}

    // sent (queued or merged into the newest move), full (refused) or
    // closed (the receiver is gone or the sender closed).
    rc_net::SendOutcome push(InputMessage msg);
    // The oldest message, waiting at most `limit`; none on time-out or at
    // the end (ended() tells which).
    std::optional<InputMessage> pop_for(std::chrono::nanoseconds limit);
    // The receiver lets go: what is queued is dropped, pushes see closed.
    void close_receiver();

    struct Counts {
        std::size_t messages = 0;    // queued now
        std::size_t text_bytes = 0;  // of the texts queued now
        std::size_t peak_messages = 0;
        std::size_t peak_text_bytes = 0;
        std::uint64_t accepted = 0;
        std::uint64_t merged = 0;  // moves that replaced the one before them
        std::uint64_t refused = 0;
        std::uint64_t texts_cut = 0;
    };
    Counts counts() const;

private:
    bool room_for(std::size_t text_bytes) const;
    void refuse();
    void queue(InputMessage msg, std::size_t text_bytes);

    const LogFn log_;
    const InputQueueLimits limits_;
    Counts counts_;
    bool full_logged_ = false;
    // Downs queued whose up has not come yet, and downs refused: keys by
    // code, buttons as right_button_id / left_button_id.
    std::unordered_set<std::uint32_t> held_;
    std::unordered_set<std::uint32_t> refused_down_;
};

// The two ends: the viewer-request task holds the sender, the input thread
// the receiver.
using InputSender = QueueSender<InputQueue, InputMessage>;

class InputReceiver : public QueueReceiver<InputQueue> {
public:
    using QueueReceiver::QueueReceiver;
    std::optional<InputMessage> recv_blocking_for(std::chrono::nanoseconds limit) {
        return queue() ? queue()->pop_for(limit) : std::nullopt;
    }
};

struct InputChannelEnds {
    InputSender tx;
    InputReceiver rx;
};

// Both ends of `queue` (a new one, logging nowhere, when none is given).
InputChannelEnds make_input_channel(std::shared_ptr<InputQueue> queue = nullptr);

}  // namespace quorlink_desktop::host
