// The two ends of one of the pipelines' own bounded queues, shaped like an
// rc_net channel's: copies of a sender share one sending side, whose last
// release ends the stream; the receiver is move-only, and releasing it drops
// what waits. Queue has push(Item) -> rc_net::SendOutcome, close_sender(),
// close_receiver() and ended().
#pragma once

#include <memory>
#include <utility>

#include <rc_net/channel.hpp>

namespace quorlink_desktop {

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
