#include "host/input_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "host/input_inject.hpp"

namespace quorlink_desktop::host {

namespace {

// Keys are tracked by their 16-bit code, buttons above that range.
constexpr std::uint32_t left_button_id = 0x10000;
constexpr std::uint32_t right_button_id = 0x10001;

bool is_motion(const MouseInput& m) { return m.kind == "move" || m.kind == "drag"; }

// A press or a release, with what it presses; none for anything else.
struct Press {
    std::uint32_t id;
    bool down;
};
std::optional<Press> press_of(const InputMessage& msg) {
    if (auto* k = std::get_if<KeyInput>(&msg)) return Press{k->code, k->down};
    if (auto* m = std::get_if<MouseInput>(&msg)) {
        if (m->kind != "down" && m->kind != "up") return std::nullopt;
        return Press{m->button == "right" ? right_button_id : left_button_id, m->kind == "down"};
    }
    return std::nullopt;
}

}  // namespace

bool InputQueue::room_for(std::size_t text_bytes) const {
    if (q_.size() >= limits_.max_messages) return false;
    // One text always passes an empty queue: the cut bounds it.
    return text_bytes == 0 || counts_.text_bytes == 0 || counts_.text_bytes + text_bytes <= limits_.max_text_bytes;
}

void InputQueue::refuse() {
    ++counts_.refused;
    if (full_logged_) return;
    full_logged_ = true;
    if (log_)
        log_(fmt::format("[host] input backlog full ({} messages or {} bytes of text) - viewer keys and text refused "
                         "until it drains",
                         limits_.max_messages, limits_.max_text_bytes));
}

void InputQueue::queue(InputMessage msg, std::size_t text_bytes) {
    q_.push_back(std::move(msg));
    ++counts_.accepted;
    counts_.messages = q_.size();
    counts_.text_bytes += text_bytes;
    counts_.peak_messages = std::max(counts_.peak_messages, counts_.messages);
    counts_.peak_text_bytes = std::max(counts_.peak_text_bytes, counts_.text_bytes);
    cv_.notify_one();
}

rc_net::SendOutcome InputQueue::push(InputMessage msg) {
    if (auto* t = std::get_if<TextInput>(&msg)) {
        // Cut before it waits: a long text would otherwise hold all its
        // bytes for the minutes it takes to type the part that is kept.
        auto cut = typed_cut(t->s);
        if (cut.dropped) {
            t->s.resize(cut.bytes);
            std::uint64_t n = 0;
            {
                std::lock_guard lock(mu_);
                n = ++counts_.texts_cut;
            }
            // A flood of long texts must not flood the log as well.
            if (log_ && (n == 1 || n % 100 == 0))
                log_(fmt::format("[host] viewer text cut to its first {} characters ({} more dropped)",
                                 max_text_chars, cut.dropped));
        }
    }
    std::lock_guard lock(mu_);
    if (senders_gone_ || receiver_gone_) return rc_net::SendOutcome::closed;

    if (auto* m = std::get_if<MouseInput>(&msg); m && is_motion(*m)) {
        if (!q_.empty()) {
            auto* last = std::get_if<MouseInput>(&q_.back());
            if (last && last->kind == m->kind) {
                last->x = m->x;
                last->y = m->y;
                ++counts_.merged;
                return rc_net::SendOutcome::sent;
            }
        }
        if (!room_for(0)) {
            ++counts_.refused;  // the next move carries the position
            return rc_net::SendOutcome::full;
        }
        queue(std::move(msg), 0);
        return rc_net::SendOutcome::sent;
    }

    if (auto press = press_of(msg)) {
        if (!press->down) {
            if (held_.erase(press->id)) {  // its down is queued or done: never refused
                queue(std::move(msg), 0);
                return rc_net::SendOutcome::sent;
            }
            if (refused_down_.erase(press->id)) {  // its down was refused: so is it
                ++counts_.refused;
                return rc_net::SendOutcome::full;
            }
        } else if (held_.count(press->id)) {
            // A repeat of a held key: refusing it keeps the key held, and its
            // up, which is never refused, lets go.
            if (!room_for(0)) {
                ++counts_.refused;
                return rc_net::SendOutcome::full;
            }
            queue(std::move(msg), 0);
            return rc_net::SendOutcome::sent;
        }
        if (!room_for(0)) {
            if (press->down) refused_down_.insert(press->id);
            refuse();
            return rc_net::SendOutcome::full;
        }
        if (press->down) {
            held_.insert(press->id);
            refused_down_.erase(press->id);
        }
        queue(std::move(msg), 0);
        return rc_net::SendOutcome::sent;
    }

    std::size_t bytes = 0;
    if (auto* t = std::get_if<TextInput>(&msg)) bytes = t->s.size();
    if (!room_for(bytes)) {
        refuse();
        return rc_net::SendOutcome::full;
    }
    queue(std::move(msg), bytes);
    return rc_net::SendOutcome::sent;
}

std::optional<InputMessage> InputQueue::pop_for(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return readable(); });
    if (q_.empty()) return std::nullopt;
    std::optional<InputMessage> msg(std::move(q_.front()));
    q_.pop_front();
    if (auto* t = std::get_if<TextInput>(&*msg)) counts_.text_bytes -= std::min(counts_.text_bytes, t->s.size());
    counts_.messages = q_.size();
    return msg;
}

void InputQueue::close_receiver() {
    std::deque<InputMessage> dropped;  // released outside the lock
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    dropped.swap(q_);
    counts_.messages = 0;
    counts_.text_bytes = 0;
    cv_.notify_all();
}

InputQueue::Counts InputQueue::counts() const {
    std::lock_guard lock(mu_);
    return counts_;
}

InputChannelEnds make_input_channel(std::shared_ptr<InputQueue> queue) {
    if (!queue) queue = std::make_shared<InputQueue>();
    InputChannelEnds ends{InputSender(queue), InputReceiver(queue)};
    return ends;
}

}  // namespace quorlink_desktop::host
