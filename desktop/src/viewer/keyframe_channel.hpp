// An unbounded channel of empty messages from a thread to one task: the
// sender never waits, the receiver awaits. Releasing the sender closes it
// (the receiver still gets every message sent before).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace quorlink_desktop {

class KeyframeChannel {
    struct State {
        explicit State(boost::asio::any_io_executor ex) : wake(std::move(ex), 1) {}
        std::mutex mu;
        std::uint64_t pending = 0;  // the messages are empty: a count is the queue
        bool sender_gone = false;
        bool receiver_gone = false;
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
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
        // Never blocks; false (nothing queued) when the receiver is gone.
        bool send() {
            if (!s_) return false;
            {
                std::lock_guard lock(s_->mu);
                if (s_->receiver_gone) return false;
                ++s_->pending;
            }
            s_->wake.try_send(boost::system::error_code{});  // full: a wake-up is already due
            return true;
        }

    private:
        friend class KeyframeChannel;
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
        void close() {
            if (!s_) return;
            {
                std::lock_guard lock(s_->mu);
                s_->sender_gone = true;
            }
            s_->wake.try_send(boost::system::error_code{});
            s_.reset();
        }
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() {
            if (!s_) return;
            std::lock_guard lock(s_->mu);
            s_->receiver_gone = true;
        }
        // True for the next message; false once the sender is gone and
        // everything it sent was received.
        boost::asio::awaitable<bool> receive() {
            for (;;) {
                {
                    std::lock_guard lock(s_->mu);
                    if (s_->pending > 0) {
                        --s_->pending;
                        co_return true;
                    }
                    if (s_->sender_gone) co_return false;
                }
                boost::system::error_code ec;
                co_await s_->wake.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
                if (ec) co_return false;
            }
        }

    private:
        friend class KeyframeChannel;
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> make(boost::asio::any_io_executor ex) {
        auto s = std::make_shared<State>(std::move(ex));
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace quorlink_desktop
