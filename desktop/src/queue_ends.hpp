// The pipelines' own bounded queues: their common state (QueueCore) and
// their two ends, shaped like an rc_net channel's: copies of a sender share
// one sending side, whose last release ends the stream; the receiver is
// move-only, and releasing it drops what waits. Queue has push(Item) ->
// rc_net::SendOutcome and close_receiver(), and QueueCore's members.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <rc_net/channel.hpp>

namespace quorlink_desktop {

// What every such queue keeps, and the members that do not depend on what
// it admits or drops; one thread receives.
template <class Item>
class QueueCore {
public:
    // True once nothing waits and nothing more can come.
    bool ended() const {
        std::lock_guard lock(mu_);
        return q_.empty() && (senders_gone_ || receiver_gone_);
    }
    // No more items will come; the queued ones are still delivered.
    void close_sender() {
        std::lock_guard lock(mu_);
        senders_gone_ = true;
        cv_.notify_all();
    }

protected:
    // Under mu_: an item or the end is there for the receiver.
    bool readable() const { return !q_.empty() || senders_gone_ || receiver_gone_; }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> q_;
    bool senders_gone_ = false;
    bool receiver_gone_ = false;
};

template <class Queue, class Item>
class QueueSender {
public:
    QueueSender() = default;  // connected to nothing: every send reports closed
    explicit QueueSender(std::shared_ptr<Queue> q) : side_(std::make_shared<Side>(std::move(q))) {}
    // Never waits.
    rc_net::SendOutcome try_send(Item v) const {
        return side_ ? side_->q->push(std::move(v)) : rc_net::SendOutcome::closed;
    }
    // Ends the stream for every copy of this sender.
    void close() const {
        if (side_) side_->q->close_sender();
    }
    void reset() { side_.reset(); }
    explicit operator bool() const { return side_ != nullptr; }

private:
    struct Side {
        explicit Side(std::shared_ptr<Queue> queue) : q(std::move(queue)) {}
        ~Side() { q->close_sender(); }
        Side(const Side&) = delete;
        Side& operator=(const Side&) = delete;
        std::shared_ptr<Queue> q;
    };
    std::shared_ptr<Side> side_;
};

template <class Queue>
class QueueReceiver {
public:
    QueueReceiver() = default;  // connected to nothing: at its end at once
    explicit QueueReceiver(std::shared_ptr<Queue> q) : q_(std::move(q)) {}
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& o) noexcept {
        if (this != &o) {
            close();
            q_ = std::move(o.q_);
        }
        return *this;
    }
    ~QueueReceiver() { close(); }
    // True once nothing waits and nothing more can come.
    bool ended() const { return !q_ || q_->ended(); }
    // Lets go early: what waits is dropped, senders see closed.
    void close() {
        if (q_) q_->close_receiver();
        q_.reset();
    }

protected:
    Queue* queue() const { return q_.get(); }

private:
    std::shared_ptr<Queue> q_;
};

}  // namespace quorlink_desktop
