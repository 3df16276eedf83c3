// rc-signal's accounts: who signed in (by the identity provider's subject),
// their TOTP second factor, trusted devices with long-lived device tokens,
// and short-lived session tokens. Tokens are kept only as digests, in memory
// and in the optional state file (JSON, 0600, replaced atomically on every
// change).
//
// Thread safe: every operation takes the store's one lock for itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rc_net/error.hpp"

namespace rc_signal {

struct AccountOptions {
    std::optional<std::string> state_file;
    // The program renews every 2,700 s and does not retry a failed renewal
    // before the next: two periods and a margin, so one failed renewal (a
    // short outage at that moment) leaves the session alive.
    std::chrono::seconds session_ttl{7200};
    // A device token unused for this long is forgotten; every use renews it.
    std::chrono::seconds device_ttl{std::chrono::hours(24 * 90)};
    // Wrong 2FA codes in a row before the account is locked for a while; each
    // further lock lasts twice as long, up to the maximum.
    unsigned totp_attempts = 5;
    std::chrono::seconds totp_lock{60};
    std::chrono::seconds totp_lock_max{3600};
    std::string totp_issuer = "Quorlink";
};

// The owner of a session: the account and the device it speaks for (the
// enrolled device, or an id of the session's own until one is enrolled).
struct Caller {
    std::string account;
    std::string device;
};

struct TotpVerdict {
    enum class Kind { ok, wrong, replayed, locked, not_set_up } kind = Kind::wrong;
    std::int64_t retry_after_s = 0;  // locked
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

    // Reads the state file when one is set and exists.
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

    // A new session for the account, speaking for `device` (none: an id of its own).
    IssuedSession issue_session(const std::string& sub, std::optional<std::string> device = std::nullopt);
    std::optional<Caller> session(const std::string& token);
    std::optional<std::string> email_of(const std::string& sub) const;

    // Trusts the session's device under `name` with a new device token; the
    // session then speaks for the new device.
    struct DeviceIssue {
        std::string id;
        std::string device_token;
    };
    rc_net::Result<DeviceIssue> enroll_device(const std::string& session_token, const std::string& name);
    // A session for the device the token belongs to; none for an unknown,
    // revoked or expired token.
    std::optional<IssuedSession> device_session(const std::string& device_token);
    std::vector<TrustedDevice> trusted(const std::string& sub);
    // Forgets the account's device, its token and its sessions; false when
    // the account has no such device.
    bool revoke(const std::string& sub, const std::string& device_id);

private:
    struct Account {
        std::string email;
        std::optional<std::string> totp_key;     // raw bytes
        std::optional<std::string> pending_key;  // being set up
        std::uint64_t last_step = 0;             // the newest time step accepted
        unsigned wrong = 0;                      // wrong codes in a row
        unsigned locks = 0;
        std::int64_t locked_until = 0;
    };
    struct Device {
        std::string account;
        std::string name;
        std::string token_digest;
        std::int64_t last_used = 0;
    };
    struct Session {
        std::string account;
        std::string device;
        std::int64_t expires = 0;
    };

    std::int64_t now() const;
    void prune(std::int64_t now);
    IssuedSession issue_locked(const std::string& sub, std::optional<std::string> device, std::int64_t now);
    void save();  // under the lock

    AccountOptions opts_;
    Clock clock_;
    mutable std::mutex mu_;
    std::map<std::string, Account> accounts_;           // by subject
    std::map<std::string, Device> devices_;             // by id
    std::map<std::string, std::string> device_tokens_;  // digest -> device id
    std::map<std::string, Session> sessions_;           // digest -> session
};

}  // namespace rc_signal
