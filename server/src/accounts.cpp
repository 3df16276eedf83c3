#include "accounts.hpp"

#include <algorithm>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "account_store.hpp"
#include "credentials.hpp"
#include "server_log.hpp"

namespace rc_signal {

using rc_net::fail;

namespace {

constexpr std::size_t totp_secret_bytes = 20;  // 160 bits, as RFC 4226 recommends
constexpr std::size_t max_device_name_bytes = 128;
// A device's last use goes to the store when it moved this far: the 90-day
// expiry needs no finer record, and a device session then writes nothing.
constexpr std::int64_t last_used_resolution_s = 3600;
constexpr std::int64_t prune_every_s = 60;

std::int64_t system_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string pct(std::string_view s) { return boost::urls::encode(s, boost::urls::unreserved_chars); }

}  // namespace

std::string TotpVerdict::message() const {
    switch (kind) {
    case Kind::ok: return "";
    case Kind::wrong: return "invalid 2FA code";
    case Kind::replayed: return "this 2FA code was already used — wait for the next one";
    case Kind::locked: return fmt::format("too many wrong 2FA codes — try again in {} s", retry_after_s);
    case Kind::capped: return fmt::format("too many wrong 2FA codes in a day — try again in {} s", retry_after_s);
    case Kind::not_set_up: return "2FA is not set up for this account";
    }
    return "invalid 2FA code";
}

Accounts::Accounts(AccountOptions opts, Clock clock) : opts_(std::move(opts)), clock_(std::move(clock)) {
    if (!clock_) clock_ = system_now;
}

Accounts::~Accounts() {
    if (!store_) return;
    auto t = now();
    std::vector<StoredSession> live;
    for (const auto& [digest, s] : sessions_)
        if (s.expires > t) live.push_back({digest, s.account, s.device, s.expires, s.may_enroll});
    store_->put_sessions(std::move(live));
}

std::int64_t Accounts::now() const { return clock_(); }

void Accounts::keep(const std::string& sub, const Account& a) {
    if (!store_) return;
    store_->put(StoredAccount{sub, a.email, a.totp_key ? std::optional(base32_encode(*a.totp_key)) : std::nullopt,
                              a.pending_key ? std::optional(base32_encode(*a.pending_key)) : std::nullopt,
                              a.last_step, a.wrong_in_row, a.locks, a.locked_until});
}

void Accounts::keep(const std::string& id, const Device& d) {
    if (!store_) return;
    store_->put(StoredDevice{id, d.account, d.name, d.token_digest, d.last_used});
}

std::shared_ptr<rc_net::Notification> Accounts::written() {
    if (store_) return store_->written();
    auto n = std::make_shared<rc_net::Notification>();
    n->notify();
    return n;
}

void Accounts::tell_gone(const std::vector<std::string>& ids) {
    if (on_gone_)
        for (const auto& id : ids) on_gone_(id);
}

Accounts::Login Accounts::login(const std::string& sub, const std::string& email) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = accounts_.try_emplace(sub);
    bool changed = fresh || it->second.email != email;
    it->second.email = email;
    if (changed) keep(sub, it->second);
    return Login{sub, email, it->second.totp_key.has_value()};
}

rc_net::Result<Accounts::Enrolment> Accounts::begin_enroll(const std::string& sub, const std::string& email) {
    std::lock_guard lock(mu_);
    auto& a = accounts_[sub];
    if (a.email.empty()) a.email = email;
    // A signed-in identity alone must not replace a second factor that is in place.
    if (a.totp_key) return fail("2FA is already set up for this account");
    a.pending_key = random_bytes(totp_secret_bytes);
    keep(sub, a);
    std::string b32 = base32_encode(*a.pending_key);
    std::string label = opts_.totp_issuer + ":" + a.email;
    return Enrolment{fmt::format("otpauth://totp/{}?secret={}&issuer={}&algorithm=SHA1&digits=6&period={}", pct(label),
                                 b32, pct(opts_.totp_issuer), totp_step_s),
                     b32};
}

TotpVerdict Accounts::check_totp(const std::string& sub, const std::string& code) {
    using Kind = TotpVerdict::Kind;
    std::lock_guard lock(mu_);
    auto it = accounts_.find(sub);
    if (it == accounts_.end()) return {Kind::not_set_up};
    auto& a = it->second;
    const auto& key = a.totp_key ? a.totp_key : a.pending_key;
    if (!key) return {Kind::not_set_up};
    auto t = now();
    const std::int64_t window = opts_.totp_window.count();
    if (!a.failures.empty() && a.failures.front() <= t - window) {
        while (!a.failures.empty() && a.failures.front() <= t - window) a.failures.pop_front();
        if (store_) store_->drop_failures(sub, t - window);
    }
    auto capped = [&] { return TotpVerdict{Kind::capped, a.failures.front() + window - t}; };
    if (a.failures.size() >= opts_.totp_daily_max) return capped();
    if (t < a.locked_until) return {Kind::locked, a.locked_until - t};
    auto step = totp_step(*key, code, t);
    if (!step) {
        a.failures.push_back(t);
        if (store_) store_->add_failure({sub, t});
        if (a.failures.size() >= opts_.totp_daily_max) {
            log_line(fmt::format("2FA refused for a day after {} wrong codes within one", a.failures.size()));
            keep(sub, a);
            return capped();
        }
        if (++a.wrong_in_row >= opts_.totp_attempts) {
            a.wrong_in_row = 0;
            if (t - a.locked_until > window) a.locks = 0;
            auto lock_s = std::min<std::int64_t>(opts_.totp_lock.count() << std::min(a.locks, 20u), opts_.totp_lock_max.count());
            ++a.locks;
            a.locked_until = t + lock_s;
            log_line(fmt::format("2FA locked for {} s after {} wrong codes", lock_s, opts_.totp_attempts));
            keep(sub, a);
            return {Kind::locked, lock_s};
        }
        keep(sub, a);
        return {Kind::wrong};
    }
    // A code is good once: a second use within its step is a replay.
    if (*step <= a.last_step) return {Kind::replayed};
    a.last_step = *step;
    // Only the run of wrong codes ends: the day's count and the lock's doubling stay.
    a.wrong_in_row = 0;
    if (!a.totp_key) {
        a.totp_key = std::move(a.pending_key);
        a.pending_key.reset();
    }
    keep(sub, a);
    return {Kind::ok};
}

bool Accounts::enrolled(const std::string& sub) const {
    std::lock_guard lock(mu_);
    auto it = accounts_.find(sub);
    return it != accounts_.end() && it->second.totp_key.has_value();
}

std::optional<std::string> Accounts::email_of(const std::string& sub) const {
    std::lock_guard lock(mu_);
    auto it = accounts_.find(sub);
    if (it == accounts_.end()) return std::nullopt;
    return it->second.email;
}

IssuedSession Accounts::issue_session(const std::string& sub, std::optional<std::string> device, bool may_enroll) {
    std::vector<std::string> gone;
    IssuedSession s;
    {
        std::lock_guard lock(mu_);
        auto t = now();
        gone = prune(t);
        s = issue_locked(sub, std::move(device), may_enroll, t);
    }
    tell_gone(gone);
    return s;
}

IssuedSession Accounts::issue_locked(const std::string& sub, std::optional<std::string> device, bool may_enroll,
                                     std::int64_t t) {
    std::string token = random_token();
    std::string dev = device ? *device : "s-" + random_id();
    sessions_[token_digest(token)] = Session{sub, dev, t + opts_.session_ttl.count(), may_enroll};
    auto it = accounts_.find(sub);
    return IssuedSession{token, it == accounts_.end() ? "" : it->second.email, opts_.session_ttl.count(), dev};
}

std::optional<Caller> Accounts::session(const std::string& token) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(token_digest(token));
    if (it == sessions_.end()) return std::nullopt;
    if (it->second.expires <= now() || !accounts_.contains(it->second.account)) {
        sessions_.erase(it);
        return std::nullopt;
    }
    return Caller{it->second.account, it->second.device};
}

std::expected<Accounts::DeviceIssue, Accounts::EnrolRefusal> Accounts::enroll_device(const std::string& session_token,
                                                                                     const std::string& name) {
    using Kind = EnrolRefusal::Kind;
    std::lock_guard lock(mu_);
    auto t = now();
    auto s = sessions_.find(token_digest(session_token));
    if (s == sessions_.end() || s->second.expires <= t) return std::unexpected(EnrolRefusal{Kind::invalid_session, "invalid session"});
    // A device token, stolen or not, gives sessions that cannot trust
    // further devices: only the second factor can.
    if (!s->second.may_enroll)
        return std::unexpected(EnrolRefusal{
            Kind::not_allowed, "a device is enrolled only with the session of a 2FA code, and only once"});
    if (name.empty() || name.size() > max_device_name_bytes)
        return std::unexpected(
            EnrolRefusal{Kind::bad_name, fmt::format("a device name has 1 to {} bytes", max_device_name_bytes)});
    const auto& account = s->second.account;
    auto trusted = std::count_if(devices_.begin(), devices_.end(), [&](const auto& kv) {
        return kv.second.account == account && !expired(kv.second, t);
    });
    if (static_cast<std::size_t>(trusted) >= opts_.max_devices)
        return std::unexpected(EnrolRefusal{
            Kind::too_many, fmt::format("this account already trusts {} devices, the most it may: sign out on one "
                                        "you no longer use",
                                        opts_.max_devices)});
    DeviceIssue d{random_id(), random_token()};
    std::string digest = token_digest(d.device_token);
    auto& dev = devices_[d.id] = Device{account, name, digest, t, t, 0, s->first};
    device_tokens_[digest] = d.id;
    s->second.device = d.id;
    s->second.may_enroll = false;
    keep(d.id, dev);
    return d;
}

bool Accounts::expired(const Device& d, std::int64_t t) const { return t - d.last_used > opts_.device_ttl.count(); }

Accounts::DeviceSession Accounts::device_session(const std::string& device_token) {
    using Kind = DeviceSession::Kind;
    std::vector<std::string> gone;
    DeviceSession out;
    {
        // One lock from the token's look-up to the session's issue: a revoke
        // in between would leave a session speaking for a device that is gone.
        std::lock_guard lock(mu_);
        auto t = now();
        gone = prune(t);
        auto k = device_tokens_.find(token_digest(device_token));
        if (k != device_tokens_.end()) {
            auto it = devices_.find(k->second);
            auto& d = it->second;
            if (expired(d, t)) {
                gone.push_back(it->first);
                drop_device(it);
            } else {
                // A budget refilled at one session per interval, a burst at most (GCRA).
                const std::int64_t interval = opts_.device_session_interval.count();
                const std::int64_t tolerance = interval * (std::max(opts_.device_session_burst, 1u) - 1);
                auto due = std::max(d.sessions_due, t);
                if (due - t > tolerance) {
                    out = {Kind::too_many, {}, due - t - tolerance};
                } else {
                    d.sessions_due = due + interval;
                    d.last_used = t;
                    if (t - d.last_used_saved >= last_used_resolution_s) {
                        d.last_used_saved = t;
                        keep(it->first, d);
                    }
                    // The session it replaces ends soon: renewals do not pile up.
                    if (auto old = sessions_.find(d.session); old != sessions_.end())
                        old->second.expires = std::min(old->second.expires, t + opts_.replaced_session_grace.count());
                    out = {Kind::ok, issue_locked(d.account, it->first, false, t), 0};
                    d.session = token_digest(out.session.token);
                }
            }
        }
    }
    tell_gone(gone);
    return out;
}

std::vector<TrustedDevice> Accounts::trusted(const std::string& sub) {
    std::vector<std::string> gone;
    std::vector<TrustedDevice> out;
    {
        std::lock_guard lock(mu_);
        auto t = now();
        gone = prune(t);
        for (const auto& [id, d] : devices_)
            if (d.account == sub && !expired(d, t)) out.push_back({id, d.name});
    }
    tell_gone(gone);
    return out;
}

bool Accounts::revoke(const std::string& sub, const std::string& device_id) {
    {
        std::lock_guard lock(mu_);
        auto it = devices_.find(device_id);
        if (it == devices_.end() || it->second.account != sub) return false;
        drop_device(it);
    }
    tell_gone({device_id});
    return true;
}

void Accounts::drop_device(std::map<std::string, Device>::iterator it) {
    const std::string id = it->first;
    device_tokens_.erase(it->second.token_digest);
    devices_.erase(it);
    std::erase_if(sessions_, [&](const auto& kv) { return kv.second.device == id; });
    if (store_) store_->drop_device(id);
}

std::vector<std::string> Accounts::prune(std::int64_t t) {
    std::vector<std::string> gone;
    if (t < next_prune_) return gone;
    next_prune_ = t + prune_every_s;
    std::erase_if(sessions_, [&](const auto& kv) { return kv.second.expires <= t; });
    for (auto it = devices_.begin(); it != devices_.end();) {
        auto next = std::next(it);
        if (expired(it->second, t)) {
            gone.push_back(it->first);
            drop_device(it);
        }
        it = next;
    }
    return gone;
}

rc_net::Result<void> Accounts::load() {
    if (!opts_.state_file) return {};
    StoredState st;
    auto store = AccountStore::open(*opts_.state_file, st);
    if (!store) return std::unexpected(store.error());
    std::lock_guard lock(mu_);
    store_ = std::move(*store);
    for (auto& s : st.accounts) {
        Account a;
        a.email = std::move(s.email);
        if (s.totp) a.totp_key = base32_decode(*s.totp);
        if (s.pending_totp) a.pending_key = base32_decode(*s.pending_totp);
        a.last_step = s.last_step;
        a.wrong_in_row = s.wrong_in_row;
        a.locks = s.locks;
        a.locked_until = s.locked_until;
        accounts_[s.sub] = std::move(a);
    }
    std::sort(st.failures.begin(), st.failures.end(), [](const auto& x, const auto& y) { return x.at < y.at; });
    for (const auto& f : st.failures)
        if (auto it = accounts_.find(f.sub); it != accounts_.end()) it->second.failures.push_back(f.at);
    for (auto& d : st.devices) {
        device_tokens_[d.token_sha256] = d.id;
        devices_[d.id] = Device{std::move(d.account), std::move(d.name), std::move(d.token_sha256), d.last_used,
                                d.last_used, 0, {}};
    }
    for (auto& s : st.sessions) {
        if (auto d = devices_.find(s.device); d != devices_.end()) d->second.session = s.sha256;
        sessions_[s.sha256] = Session{std::move(s.account), std::move(s.device), s.expires, s.may_enroll};
    }
    // Nothing listens yet for the devices that expired while the server was down.
    prune(now());
    return {};
}

}  // namespace rc_signal
