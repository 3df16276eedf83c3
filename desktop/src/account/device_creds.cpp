#include "account/device_creds.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include <rc_net/atomic_file.hpp>

#include "config.hpp"
#include "platform/keychain.hpp"
#include "prefs.hpp"

namespace quorlink_desktop::device_creds {

namespace fs = std::filesystem;

namespace {

// Keychain calls take effect in the order they were made. Each takes a turn
// when it is made, and its thread calls the keychain only once every
// earlier turn has returned. A call whose caller stopped waiting still runs
// in its turn and so never overtakes a later one: a late remove cannot
// delete a newer token, nor a late store bring one back after a clear.
//
// While such a late call has not returned, later calls take no turn: they
// would only queue behind it, each parking a thread for good if it never
// returns. They leave the keychain alone (the file serves), and the changes
// among them are made after the late call, in their order, once it returns.
struct Turns {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t made = 0;      // calls made, those that took no turn too
    std::uint64_t issued = 0;    // turns given out
    std::uint64_t finished = 0;  // turns whose call has returned, always the earliest ones
    bool late = false;           // a turn outlived its caller's wait and the keychain has not caught up
    std::deque<std::function<void()>> deferred;  // changes asked meanwhile, oldest first
};

Turns& turns() {
    // Never destroyed: a keychain thread may still be waiting at exit.
    static auto* t = new Turns;
    return *t;
}

// Runs fn in its turn and waits for its answer until the keychain wait has
// passed; none then, or when the keychain is behind a late call. The thread
// owns its share of the answer's slot, so an answer that comes too late
// lands there and nowhere else. `at_once` is the call's file half, run in
// the calls' order when the call is made.
template <class T, class F>
std::optional<T> keychain_call(F fn, bool changes, const std::function<void()>& at_once = {},
                               std::uint64_t* ticket = nullptr) {
    auto slot = std::make_shared<std::optional<T>>();
    auto turn = keychain_in_turn([slot, fn = std::move(fn)]() mutable { *slot = fn(); },
                                 std::chrono::steady_clock::now() + keychain_wait, at_once, changes);
    if (ticket) *ticket = turn.ticket;
    if (!turn.returned) return std::nullopt;
    return std::move(*slot);
}

// Runs fn, in the calls' order, when no call was made after the one with `ticket`.
void if_latest(std::uint64_t ticket, const std::function<void()>& fn) {
    auto& t = turns();
    std::lock_guard lock(t.mu);
    if (t.made == ticket + 1) fn();
}

}  // namespace

Turn keychain_in_turn(std::function<void()> call, std::chrono::steady_clock::time_point deadline,
                      const std::function<void()>& at_once, bool changes) {
    auto returned = std::make_shared<bool>(false);  // under the turns' lock
    auto& t = turns();
    std::unique_lock lock(t.mu);
    std::uint64_t ticket = t.made++;
    if (at_once) at_once();
    if (t.late) {
        if (changes) t.deferred.push_back(std::move(call));
        return Turn{ticket, false, true};
    }
    std::uint64_t turn = t.issued++;
    std::thread([&t, turn, returned, call = std::move(call)] {
        std::unique_lock lock(t.mu);
        t.cv.wait(lock, [&] { return t.finished == turn; });
        lock.unlock();
        call();
        lock.lock();
        *returned = true;
        ++t.finished;
        t.cv.notify_all();
        // The last turn out catches the keychain up with the changes asked
        // while it was late, then lets the calls in again.
        while (t.late && t.finished == t.issued) {
            if (t.deferred.empty()) {
                t.late = false;
                break;
            }
            auto next = std::move(t.deferred.front());
            t.deferred.pop_front();
            lock.unlock();
            next();
            lock.lock();
        }
        t.cv.notify_all();
    }).detach();
    if (!t.cv.wait_until(lock, deadline, [&] { return *returned; })) t.late = true;
    return Turn{ticket, *returned, false};
}

std::optional<fs::path> token_path() {
    auto dir = prefs::config_dir();
    if (!dir) return std::nullopt;
    return *dir / "device.token";
}

rc_net::Result<void> write_file(const std::string& token) {
    auto p = token_path();
    if (!p) return rc_net::fail("no config dir");
    if (auto made = prefs::make_config_dir(p->parent_path()); !made) return made;
    // A temporary file made 0600 and renamed over the old one: never readable
    // by others, never written through a link planted at the path.
    return rc_net::write_file_atomic(*p, token, 0600, /*exact_mode=*/true);
}

bool store(const std::string& token) {
    bool in_file = false;
    auto in_keychain = keychain_call<bool>([token] { return platform::keychain::store(token); }, true,
                                           [&] { in_file = write_file(token).has_value(); });
    return in_keychain.value_or(false) || in_file;
}

std::optional<std::string> load() {
    std::uint64_t ticket = 0;
    auto answer =
        keychain_call<std::optional<std::string>>([] { return platform::keychain::read(); }, false, {}, &ticket);
    if (answer && *answer) {
        // A store or clear made since has the last word over what this read saw.
        if_latest(ticket, [&] { (void)write_file(**answer); });
        if ((*answer)->empty()) return std::nullopt;
        return **answer;
    }
    auto p = token_path();
    if (!p) return std::nullopt;
    std::ifstream in(*p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !valid_utf8(text)) return std::nullopt;
    auto t = trim(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

void clear() {
    keychain_call<bool>(
        [] {
            platform::keychain::remove();
            return true;
        },
        true, [] {
            if (auto p = token_path()) {
                std::error_code ec;
                fs::remove(*p, ec);
            }
        });
}

// Each copy is compared and removed in one step: the file's in the calls'
// order, the keychain's in its turn, so that a store between the two can
// never be the one removed.
bool clear_if_holding(const std::string& token) {
    bool file_cleared = false;
    auto keychain_cleared = keychain_call<bool>(
        [token] {
            if (platform::keychain::read() != token) return false;
            platform::keychain::remove();
            return true;
        },
        true, [&] {
            auto p = token_path();
            if (!p) return;
            std::ifstream in(*p, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in || trim(text) != token) return;
            std::error_code ec;
            file_cleared = fs::remove(*p, ec);
        });
    return file_cleared || keychain_cleared.value_or(false);
}

}  // namespace quorlink_desktop::device_creds
