// A value behind its own mutex. Every operation takes the lock for the
// operation alone, so no caller can hold it across a wait.
#pragma once

#include <mutex>
#include <utility>

namespace quorlink_desktop {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T v) : value_(std::move(v)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // A copy of the value (for shared_ptr: a new reference).
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // Takes the value out, leaving a default-constructed one.
    T take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, T{});
    }
    // Puts a new value in and gives back the old one.
    T replace(T v) {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::move(v));
    }
    void set(T v) { replace(std::move(v)); }
    // Runs fn on the value under the lock; fn must not wait.
    template <class F>
    decltype(auto) with(F&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(fn)(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace quorlink_desktop
