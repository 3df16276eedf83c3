// An unbounded channel from asynchronous tasks to a dedicated thread: sends
// never wait; the receiver blocks. Each end tells when the other is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorlink_desktop {

template <class T>
class BlockingChannel {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<T> items;
        bool sender_gone = false;
        bool receiver_gone = false;
    };

public:
    class Sender {
    public:
        Sender() = default;
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& o) noexcept {
            if (this != &o) {
                close();
                s_ = std::move(o.s_);
            }
            return *this;
        }
        ~Sender() { close(); }
        // False when the receiver is gone; the item is dropped then.
        bool send(T item) {
            if (!s_) return false;
            {
                std::lock_guard lock(s_->mu);
                if (s_->receiver_gone) return false;
                s_->items.push_back(std::move(item));
            }
            s_->cv.notify_one();
            return true;
        }

    private:
        friend class BlockingChannel;
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
        void close() {
            if (!s_) return;
            {
                std::lock_guard lock(s_->mu);
                s_->sender_gone = true;
            }
            s_->cv.notify_all();
            s_.reset();
        }
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept {
            if (this != &o) {
                close();
                s_ = std::move(o.s_);
            }
            return *this;
        }
        ~Receiver() { close(); }

        // The next item; none once the sender is gone and nothing is left.
        std::optional<T> recv() {
            std::unique_lock lock(s_->mu);
            s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->sender_gone; });
            return pop_locked();
        }

        enum class RecvStatus { item, timeout, closed };
        // Like recv, waiting at most `timeout`.
        RecvStatus recv_for(std::chrono::milliseconds timeout, std::optional<T>& out) {
            std::unique_lock lock(s_->mu);
            if (!s_->cv.wait_for(lock, timeout, [&] { return !s_->items.empty() || s_->sender_gone; }))
                return RecvStatus::timeout;
            out = pop_locked();
            return out ? RecvStatus::item : RecvStatus::closed;
        }

    private:
        friend class BlockingChannel;
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        std::optional<T> pop_locked() {
            if (s_->items.empty()) return std::nullopt;
            T item = std::move(s_->items.front());
            s_->items.pop_front();
            return item;
        }
        void close() {
            if (!s_) return;
            std::lock_guard lock(s_->mu);
            s_->receiver_gone = true;
            s_->items.clear();
        }
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace quorlink_desktop
