// rc-signal's accounts: who signed in (by the identity provider's subject),
// their TOTP second factor, trusted devices with long-lived device tokens,
// and short-lived session tokens. Tokens are kept only as digests.
//
// Everything is answered from memory; with a state file every change also
// goes to the account store (account_store.hpp), which writes it on a
// thread of its own: no call here waits on the disk. Sessions live in memory
// only; a clean stop leaves them in the store for the next start.
//
// Thread safe: every operation takes the accounts' one lock for itself, and
// the operations the rendezvous calls under its own lock (session,
// check_totp) call nothing outside.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rc_net/async.hpp"
#include "rc_net/error.hpp"

namespace rc_signal {

class AccountStore;

struct AccountOptions {
    std::optional<std::string> state_file;
    // The program renews every 2,700 s and does not retry a failed renewal
    // before the next: two periods and a margin, so one failed renewal (a
    // short outage at that moment) leaves the session alive.
    std::chrono::seconds session_ttl{7200};
    // A session replaced by its device's newer one stays good this long,
    // for the requests already on their way with it.
    std::chrono::seconds replaced_session_grace{60};
    // A device token unused for this long is forgotten; every use renews it.
    std::chrono::seconds device_ttl{std::chrono::hours(24 * 90)};
    // Sessions one device token may have: a burst, then one per interval.
    // The program asks at its start and every 2,700 s.
    unsigned device_session_burst = 20;
    std::chrono::seconds device_session_interval{3};
    // Trusted devices of one account.
    std::size_t max_devices = 20;
    // Wrong 2FA codes in a row before the account is locked for a while; each
    // further lock lasts twice as long, up to the maximum, and the doubling
    // starts over only after a day without a lock.
    unsigned totp_attempts = 5;
    std::chrono::seconds totp_lock{60};
    std::chrono::seconds totp_lock_max{3600};
    // Wrong codes of one account within any window of a day, whatever
    // came between them; past them every code is refused until the oldest
    // is a day old. With three codes of a million good at any time, a
    // guesser needs tens of years on average.
    unsigned totp_daily_max = 20;
    std::chrono::seconds totp_window{std::chrono::hours(24)};
    std::string totp_issuer = "Quorlink";
};

// The owner of a session: the account and the device it speaks for (the
// enrolled device, or an id of the session's own until one is enrolled).
struct Caller {
    std::string account;
    std::string device;
};

struct TotpVerdict {
    enum class Kind { ok, wrong, replayed, locked, capped, not_set_up } kind = Kind::wrong;
    std::int64_t retry_after_s = 0;  // locked, capped
    // The text the asker sees.
    std::string message() const;
};

struct IssuedSession {
    std::string token;
    std::string email;
    std::int64_t expires_in = 0;
    std::string device_id;
};

struct TrustedDevice {
    std::string id;
    std::string name;
};

class Accounts {
public:
    using Clock = std::function<std::int64_t()>;  // Unix seconds
    explicit Accounts(AccountOptions opts, Clock clock = {});
    // Leaves the live sessions in the store.
    ~Accounts();

    // Opens the store when a state file is set (carrying an older one over).
    rc_net::Result<void> load();

    struct Login {
        std::string sub;
        std::string email;
        bool enrolled = false;
    };
    // A verified sign-in: the account is made on first sight; its e-mail follows the provider's.
    Login login(const std::string& sub, const std::string& email);
    // A fresh secret that becomes the account's second factor with its first
    // accepted code. Refused once a second factor is set up.
    struct Enrolment {
        std::string otpauth_url;
        std::string secret_base32;
    };
    rc_net::Result<Enrolment> begin_enroll(const std::string& sub, const std::string& email);
    // Checks a code against the account's second factor (or the one being
    // set up); counts wrong codes and refuses a code whose time step was
    // already used.
    TotpVerdict check_totp(const std::string& sub, const std::string& code);
    bool enrolled(const std::string& sub) const;

    // A new session for the account, speaking for `device` (none: an id of
    // its own). Only a session of a second-factor check may enrol a device,
    // and only once.
    IssuedSession issue_session(const std::string& sub, std::optional<std::string> device = std::nullopt,
                                bool may_enroll = false);
    std::optional<Caller> session(const std::string& token);
    std::optional<std::string> email_of(const std::string& sub) const;

    // Trusts the session's device under `name` with a new device token; the
    // session then speaks for the new device.
    struct DeviceIssue {
        std::string id;
        std::string device_token;
    };
    struct EnrolRefusal {
        enum class Kind { invalid_session, not_allowed, too_many, bad_name } kind;
        std::string message;
    };
    std::expected<DeviceIssue, EnrolRefusal> enroll_device(const std::string& session_token, const std::string& name);
    // A session for the device the token belongs to, in place of its
    // earlier ones; none for an unknown, revoked or expired token, or while
    // the token asks more often than its budget allows.
    struct DeviceSession {
        enum class Kind { ok, unknown, too_many } kind = Kind::unknown;
        IssuedSession session;
        std::int64_t retry_after_s = 0;  // too_many
    };
    DeviceSession device_session(const std::string& device_token);
    std::vector<TrustedDevice> trusted(const std::string& sub);
    // Forgets the account's device, its token and its sessions; false when
    // the account has no such device.
    bool revoke(const std::string& sub, const std::string& device_id);

    // Called with the id of every device revoked or expired, outside the
    // accounts' lock (never from session or check_totp). Set before use.
    void on_device_gone(std::function<void(const std::string&)> f) { on_gone_ = std::move(f); }
    // Notified once every change made so far is in the store (at once
    // without a state file).
    std::shared_ptr<rc_net::Notification> written();

private:
    struct Account {
        std::string email;
        std::optional<std::string> totp_key;     // raw bytes
        std::optional<std::string> pending_key;  // being set up
        std::uint64_t last_step = 0;             // the newest time step accepted
        unsigned wrong_in_row = 0;
        unsigned locks = 0;
        std::int64_t locked_until = 0;
        std::deque<std::int64_t> failures;  // wrong codes within the window, oldest first
    };
    struct Device {
        std::string account;
        std::string name;
        std::string token_digest;
        std::int64_t last_used = 0;
        std::int64_t last_used_saved = 0;
        std::int64_t sessions_due = 0;  // the session budget: when the next one is free
        std::string session;            // digest of its newest session
    };
    struct Session {
        std::string account;
        std::string device;
        std::int64_t expires = 0;
        bool may_enroll = false;
    };

    std::int64_t now() const;
    // Drops what has expired, at most once a minute; the devices dropped.
    std::vector<std::string> prune(std::int64_t now);
    bool expired(const Device& d, std::int64_t now) const;
    // Forgets a device and its sessions (under the lock).
    void drop_device(std::map<std::string, Device>::iterator it);
    void tell_gone(const std::vector<std::string>& ids);
    IssuedSession issue_locked(const std::string& sub, std::optional<std::string> device, bool may_enroll,
                               std::int64_t now);
    // To the store, when there is one (under the lock, so in order).
    void keep(const std::string& sub, const Account& a);
    void keep(const std::string& id, const Device& d);

    AccountOptions opts_;
    Clock clock_;
    mutable std::mutex mu_;
    std::unique_ptr<AccountStore> store_;
    std::function<void(const std::string&)> on_gone_;
    std::int64_t next_prune_ = 0;
    std::map<std::string, Account> accounts_;           // by subject
    std::map<std::string, Device> devices_;             // by id
    std::map<std::string, std::string> device_tokens_;  // digest -> device id
    std::map<std::string, Session> sessions_;           // digest -> session
};

}  // namespace rc_signal
