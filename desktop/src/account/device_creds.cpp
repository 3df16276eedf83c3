#include "account/device_creds.hpp"

#include <condition_variable>
#include <fstream>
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

// Runs fn on a thread of its own and waits for its answer until the keychain
// wait has passed; none then. The thread owns its share of the answer's
// slot, so an answer that comes too late lands there and nowhere else.
template <class T, class F>
std::optional<T> keychain_call(F fn) {
    struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<T> value;
        bool done = false;
    };
    auto slot = std::make_shared<Slot>();
    auto started = std::chrono::steady_clock::now();
    std::thread([slot, fn = std::move(fn)]() mutable {
        T v = fn();
        std::lock_guard lock(slot->mu);
        slot->value = std::move(v);
        slot->done = true;
        slot->cv.notify_all();
    }).detach();
    std::unique_lock lock(slot->mu);
    slot->cv.wait_until(lock, started + keychain_wait, [&] { return slot->done; });
    return std::move(slot->value);
}

}  // namespace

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
    bool in_keychain = keychain_call<bool>([token] { return platform::keychain::store(token); }).value_or(false);
    bool in_file = write_file(token).has_value();
    return in_keychain || in_file;
}

std::optional<std::string> load() {
    auto answer = keychain_call<std::optional<std::string>>([] { return platform::keychain::read(); });
    if (answer && *answer) {
        (void)write_file(**answer);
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
    keychain_call<bool>([] {
        platform::keychain::remove();
        return true;
    });
    if (auto p = token_path()) {
        std::error_code ec;
        fs::remove(*p, ec);
    }
}

}  // namespace quorlink_desktop::device_creds
