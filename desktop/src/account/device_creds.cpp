#include "account/device_creds.hpp"

#include <condition_variable>
#include <cstdint>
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

// Keychain calls take effect in the order they were made. Each takes a
// ticket when it is made, and its thread calls the keychain only once every
// earlier call has returned. A call whose caller stopped waiting still runs
// in its turn and so never overtakes a later one: a late remove cannot
// delete a newer token, nor a late store bring one back after a clear.
struct Turns {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t issued = 0;    // tickets given out
    std::uint64_t finished = 0;  // calls that have returned, always the earliest ones
};

Turns& turns() {
    // Never destroyed: a keychain thread may still be waiting at exit.
    static auto* t = new Turns;
    return *t;
}

// Runs fn in its turn and waits for its answer until the keychain wait has
// passed; none then. The thread owns its share of the answer's slot, so an
// answer that comes too late lands there and nowhere else. `at_once` is the
// call's file half, run in the calls' order when the ticket is taken.
template <class T, class F>
std::optional<T> keychain_call(F fn, const std::function<void()>& at_once = {}, std::uint64_t* ticket = nullptr) {
    auto slot = std::make_shared<std::optional<T>>();
    auto turn = keychain_in_turn([slot, fn = std::move(fn)]() mutable { *slot = fn(); },
                                 std::chrono::steady_clock::now() + keychain_wait, at_once);
    if (ticket) *ticket = turn.ticket;
    if (!turn.returned) return std::nullopt;
    return std::move(*slot);
}

// Runs fn, in the calls' order, when no keychain call was made after the
// one with `ticket`.
void if_latest(std::uint64_t ticket, const std::function<void()>& fn) {
    auto& t = turns();
    std::lock_guard lock(t.mu);
    if (t.issued == ticket + 1) fn();
}

}  // namespace

Turn keychain_in_turn(std::function<void()> call, std::chrono::steady_clock::time_point deadline,
                      const std::function<void()>& at_once) {
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool returned = false;
    };
    auto done = std::make_shared<Done>();
    auto& t = turns();
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(t.mu);
        ticket = t.issued++;
        if (at_once) at_once();
    }
    std::thread([&t, ticket, done, call = std::move(call)] {
        {
            std::unique_lock lock(t.mu);
            t.cv.wait(lock, [&] { return t.finished == ticket; });
        }
        call();
        {
            std::lock_guard lock(done->mu);
            done->returned = true;
        }
        done->cv.notify_all();
        {
            std::lock_guard lock(t.mu);
            ++t.finished;
        }
        t.cv.notify_all();
    }).detach();
    std::unique_lock lock(done->mu);
    bool returned = done->cv.wait_until(lock, deadline, [&] { return done->returned; });
    return Turn{ticket, returned};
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
    auto in_keychain = keychain_call<bool>([token] { return platform::keychain::store(token); },
                                           [&] { in_file = write_file(token).has_value(); });
    return in_keychain.value_or(false) || in_file;
}

std::optional<std::string> load() {
    std::uint64_t ticket = 0;
    auto answer = keychain_call<std::optional<std::string>>([] { return platform::keychain::read(); }, {}, &ticket);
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
    auto remove_file = [] {
        if (auto p = token_path()) {
            std::error_code ec;
            fs::remove(*p, ec);
        }
    };
    keychain_call<bool>(
        [] {
            platform::keychain::remove();
            return true;
        },
        remove_file);
}

bool clear_if_holding(const std::string& token) {
    if (load() != token) return false;
    clear();
    return true;
}

}  // namespace quorlink_desktop::device_creds
