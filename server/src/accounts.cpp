#include "accounts.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "credentials.hpp"
#include "rc_net/atomic_file.hpp"
#include "server_log.hpp"

namespace rc_signal {

using json = nlohmann::json;
using rc_net::fail;

namespace {

constexpr std::size_t totp_secret_bytes = 20;  // 160 bits, as RFC 4226 recommends
constexpr std::size_t max_device_name_bytes = 128;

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
    case Kind::not_set_up: return "2FA is not set up for this account";
    }
    return "invalid 2FA code";
}

Accounts::Accounts(AccountOptions opts, Clock clock) : opts_(std::move(opts)), clock_(std::move(clock)) {
    if (!clock_) clock_ = system_now;
}

std::int64_t Accounts::now() const { return clock_(); }

Accounts::Login Accounts::login(const std::string& sub, const std::string& email) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = accounts_.try_emplace(sub);
    bool changed = fresh || it->second.email != email;
    it->second.email = email;
    if (changed) save();
    return Login{sub, email, it->second.totp_key.has_value()};
}

rc_net::Result<Accounts::Enrolment> Accounts::begin_enroll(const std::string& sub, const std::string& email) {
    std::lock_guard lock(mu_);
    auto& a = accounts_[sub];
    if (a.email.empty()) a.email = email;
    // A signed-in identity alone must not replace a second factor that is in place.
    if (a.totp_key) return fail("2FA is already set up for this account");
    a.pending_key = random_bytes(totp_secret_bytes);
    save();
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
    if (t < a.locked_until) return {Kind::locked, a.locked_until - t};
    auto step = totp_step(*key, code, t);
    if (!step) {
        if (++a.wrong >= opts_.totp_attempts) {
            a.wrong = 0;
            auto lock_s = std::min<std::int64_t>(opts_.totp_lock.count() << std::min(a.locks, 20u), opts_.totp_lock_max.count());
            ++a.locks;
            a.locked_until = t + lock_s;
            log_line(fmt::format("2FA locked for {} s after {} wrong codes", lock_s, opts_.totp_attempts));
            save();
            return {Kind::locked, lock_s};
        }
        return {Kind::wrong};
    }
    // A code is good once: a second use within its step is a replay.
    if (*step <= a.last_step) return {Kind::replayed};
    a.last_step = *step;
    a.wrong = 0;
    a.locks = 0;
    if (!a.totp_key) {
        a.totp_key = std::move(a.pending_key);
        a.pending_key.reset();
    }
    save();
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

IssuedSession Accounts::issue_session(const std::string& sub, std::optional<std::string> device) {
    std::lock_guard lock(mu_);
    auto t = now();
    prune(t);
    return issue_locked(sub, std::move(device), t);
}

IssuedSession Accounts::issue_locked(const std::string& sub, std::optional<std::string> device, std::int64_t t) {
    std::string token = random_token();
    std::string dev = device ? *device : "s-" + random_id();
    sessions_[token_digest(token)] = Session{sub, dev, t + opts_.session_ttl.count()};
    save();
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

rc_net::Result<Accounts::DeviceIssue> Accounts::enroll_device(const std::string& session_token, const std::string& name) {
    std::lock_guard lock(mu_);
    auto t = now();
    auto s = sessions_.find(token_digest(session_token));
    if (s == sessions_.end() || s->second.expires <= t) return fail("invalid session");
    if (name.empty() || name.size() > max_device_name_bytes)
        return fail("a device name has 1 to {} bytes", max_device_name_bytes);
    DeviceIssue d{random_id(), random_token()};
    std::string digest = token_digest(d.device_token);
    devices_[d.id] = Device{s->second.account, name, digest, t};
    device_tokens_[digest] = d.id;
    s->second.device = d.id;
    save();
    return d;
}

std::optional<IssuedSession> Accounts::device_session(const std::string& device_token) {
    // One lock from the token's look-up to the session's issue: a revoke
    // in between would leave a session speaking for a device that is gone.
    std::lock_guard lock(mu_);
    auto t = now();
    prune(t);
    auto k = device_tokens_.find(token_digest(device_token));
    if (k == device_tokens_.end()) return std::nullopt;
    auto& d = devices_.at(k->second);
    d.last_used = t;
    return issue_locked(d.account, k->second, t);
}

std::vector<TrustedDevice> Accounts::trusted(const std::string& sub) {
    std::lock_guard lock(mu_);
    prune(now());
    std::vector<TrustedDevice> out;
    for (const auto& [id, d] : devices_)
        if (d.account == sub) out.push_back({id, d.name});
    return out;
}

bool Accounts::revoke(const std::string& sub, const std::string& device_id) {
    std::lock_guard lock(mu_);
    auto it = devices_.find(device_id);
    if (it == devices_.end() || it->second.account != sub) return false;
    device_tokens_.erase(it->second.token_digest);
    devices_.erase(it);
    std::erase_if(sessions_, [&](const auto& kv) { return kv.second.device == device_id; });
    save();
    return true;
}

void Accounts::prune(std::int64_t t) {
    std::erase_if(sessions_, [&](const auto& kv) { return kv.second.expires <= t; });
    for (auto it = devices_.begin(); it != devices_.end();) {
        if (t - it->second.last_used > opts_.device_ttl.count()) {
            device_tokens_.erase(it->second.token_digest);
            it = devices_.erase(it);
        } else {
            ++it;
        }
    }
}

// The state file holds digests of tokens, never the tokens; TOTP secrets must
// be kept as they are to check codes, so the file is the owner's alone.
void Accounts::save() {
    if (!opts_.state_file) return;
    json accounts = json::array(), devices = json::array(), sessions = json::array();
    for (const auto& [sub, a] : accounts_) {
        json j = {{"sub", sub}, {"email", a.email}, {"last_step", a.last_step}, {"locks", a.locks},
                  {"locked_until", a.locked_until}};
        if (a.totp_key) j["totp"] = base32_encode(*a.totp_key);
        if (a.pending_key) j["pending_totp"] = base32_encode(*a.pending_key);
        accounts.push_back(std::move(j));
    }
    for (const auto& [id, d] : devices_)
        devices.push_back({{"id", id}, {"account", d.account}, {"name", d.name}, {"token_sha256", d.token_digest},
                           {"last_used", d.last_used}});
    for (const auto& [digest, s] : sessions_)
        sessions.push_back({{"sha256", digest}, {"account", s.account}, {"device", s.device}, {"expires", s.expires}});
    json doc = {{"version", 1}, {"accounts", accounts}, {"devices", devices}, {"sessions", sessions}};
    auto r = rc_net::write_file_atomic(*opts_.state_file, doc.dump(1), 0600, /*exact_mode=*/true);
    if (!r) log_line(fmt::format("cannot save the account state: {}", r.error().message));
}

rc_net::Result<void> Accounts::load() {
    if (!opts_.state_file) return {};
    std::ifstream in(*opts_.state_file, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return {};
        return fail("cannot read the state file {}", *opts_.state_file);
    }
    std::stringstream ss;
    ss << in.rdbuf();
    json doc = json::parse(ss.str(), nullptr, false);
    auto bad = [&](std::string_view what) { return fail("the state file {} is damaged: {}", *opts_.state_file, what); };
    if (!doc.is_object() || doc.value("version", 0) != 1) return bad("not version 1");
    std::lock_guard lock(mu_);
    try {
        for (const auto& j : doc.at("accounts")) {
            Account a;
            a.email = j.at("email").get<std::string>();
            a.last_step = j.at("last_step").get<std::uint64_t>();
            a.locks = j.value("locks", 0u);
            a.locked_until = j.value("locked_until", std::int64_t{0});
            if (j.contains("totp")) {
                a.totp_key = base32_decode(j["totp"].get<std::string>());
                if (!a.totp_key) return bad("a TOTP secret is not base32");
            }
            if (j.contains("pending_totp")) a.pending_key = base32_decode(j["pending_totp"].get<std::string>());
            accounts_[j.at("sub").get<std::string>()] = std::move(a);
        }
        for (const auto& j : doc.at("devices")) {
            Device d{j.at("account").get<std::string>(), j.at("name").get<std::string>(),
                     j.at("token_sha256").get<std::string>(), j.at("last_used").get<std::int64_t>()};
            auto id = j.at("id").get<std::string>();
            device_tokens_[d.token_digest] = id;
            devices_[id] = std::move(d);
        }
        for (const auto& j : doc.at("sessions"))
            sessions_[j.at("sha256").get<std::string>()] =
                Session{j.at("account").get<std::string>(), j.at("device").get<std::string>(),
                        j.at("expires").get<std::int64_t>()};
    } catch (const json::exception& e) {
        return bad(e.what());
    }
    prune(now());
    return {};
}

}  // namespace rc_signal
