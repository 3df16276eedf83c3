#include "config.hpp"

#include <cstdlib>

#include "build_info.hpp"
#include "platform/constants.hpp"
#include "prefs.hpp"

namespace quorlink_desktop {

namespace {
// A template configuration carries this in place of a real client secret.
constexpr std::string_view client_secret_placeholder = "PASTE_GOCSPX_SECRET_HERE";
}  // namespace

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t len = rc_net::text::sequence_length(s, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::string signal_url() {
    if (auto v = env_text("RC_SIGNAL_URL")) return *v;
    return std::string(build::default_signal_url);
}

std::string auth_base_url_for(std::string_view signal) {
    std::string url;
    if (signal.starts_with("wss://")) url = "https://" + std::string(signal.substr(6));
    else if (signal.starts_with("ws://")) url = "http://" + std::string(signal.substr(5));
    else url = std::string(signal);
    if (url.ends_with("/ws")) url.resize(url.size() - 3);
    return url;
}

std::string auth_base_url() { return auth_base_url_for(signal_url()); }

std::string device_name() {
    auto p = prefs::load();
    auto nick = trim(p.device_nickname);
    if (!nick.empty()) return std::string(nick);
    // A blank USER does not fall back to USERNAME; only an unset or non-UTF-8 one does.
    auto user = env_text("USER");
    if (!user) user = env_text("USERNAME");
    if (user && !trim(*user).empty()) return *user + std::string(platform::device_name_suffix);
    return std::string(platform::device_name_fallback);
}

std::string google_client_id() {
    if (auto v = env_text("RC_GOOGLE_CLIENT_ID"); v && !trim(*v).empty()) return *v;
    return std::string(build::default_google_client_id);
}

std::optional<std::string> google_client_secret() {
    std::string chosen;
    if (auto v = env_text("RC_GOOGLE_CLIENT_SECRET"); v && !trim(*v).empty()) chosen = *v;
    else chosen = std::string(build::default_google_client_secret);
    auto t = trim(chosen);
    if (t.empty() || t == client_secret_placeholder) return std::nullopt;
    return std::string(t);
}

namespace {

std::string setting_or(const char* name, std::string_view fallback) {
    if (auto v = env_text(name); v && !trim(*v).empty()) return std::string(trim(*v));
    return std::string(fallback);
}

}  // namespace

std::string google_auth_url() { return setting_or("RC_GOOGLE_AUTH_URL", build::default_google_auth_url); }
std::string google_token_url() { return setting_or("RC_GOOGLE_TOKEN_URL", build::default_google_token_url); }
std::string url_opener() { return setting_or("RC_URL_OPENER", "xdg-open"); }

}  // namespace quorlink_desktop
