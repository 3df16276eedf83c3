// rc-signal's account store on disk: an SQLite database in WAL mode (0600),
// one small transaction per change, written by a thread of its own so that
// no request and no lock of the server waits on the disk. Tokens are kept
// only as digests; TOTP secrets as they are (base32), to check codes.
//
// A state file of the older form (one JSON document, rewritten whole on
// every change) is carried over once, in place: the first start reads it and
// puts the database at its path; a copy of the old file stays beside it.
//
// Thread safe: the change calls and written() may come from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "rc_net/async.hpp"
#include "rc_net/error.hpp"

struct sqlite3;

namespace rc_signal {

struct StoredAccount {
    std::string sub;
    std::string email;
    std::optional<std::string> totp;          // base32
    std::optional<std::string> pending_totp;  // being set up
    std::uint64_t last_step = 0;
    unsigned wrong_in_row = 0;
    unsigned locks = 0;
    std::int64_t locked_until = 0;
};

struct StoredDevice {
    std::string id;
    std::string account;
    std::string name;
    std::string token_sha256;
    std::int64_t last_used = 0;
};

struct StoredFailure {
    std::string sub;
    std::int64_t at = 0;
};

// Sessions live in memory; a clean stop leaves them here for the next start.
struct StoredSession {
    std::string sha256;
    std::string account;
    std::string device;
    std::int64_t expires = 0;
    bool may_enroll = false;
};

struct StoredState {
    std::vector<StoredAccount> accounts;
    std::vector<StoredDevice> devices;
    std::vector<StoredFailure> failures;
    std::vector<StoredSession> sessions;
};

class AccountStore {
public:
    // Opens the store at `path`, making it when missing and carrying a JSON
    // state file there over first, and gives what it holds. The sessions a
    // clean stop left are taken out as they are read: a crash later must not
    // bring back sessions of a device revoked meanwhile.
    static rc_net::Result<std::unique_ptr<AccountStore>> open(const std::string& path, StoredState& state);
    // Writes what is queued, then closes.
    ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    void put(StoredAccount a);
    void put(StoredDevice d);
    void drop_device(std::string id);
    void add_failure(StoredFailure f);
    // The account's failures at `before` and earlier.
    void drop_failures(std::string sub, std::int64_t before);
    // Replaces the kept sessions.
    void put_sessions(std::vector<StoredSession> sessions);

    // Notified once every change queued before the call is written (or
    // failed to be: a failure is logged, and memory stays the truth).
    std::shared_ptr<rc_net::Notification> written();

private:
    struct DropDevice {
        std::string id;
    };
    struct DropFailures {
        std::string sub;
        std::int64_t before;
    };
    using Change = std::variant<StoredAccount, StoredDevice, DropDevice, StoredFailure, DropFailures,
                                std::vector<StoredSession>>;

    AccountStore(sqlite3* db, std::string path);
    void queue(Change c);
    void write_loop();
    bool apply(const Change& c);

    sqlite3* db_;
    const std::string path_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Change> queue_;
    std::uint64_t queued_ = 0;   // changes queued so far
    std::uint64_t written_ = 0;  // of them, done (written or failed)
    std::vector<std::pair<std::uint64_t, std::shared_ptr<rc_net::Notification>>> waiters_;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace rc_signal
