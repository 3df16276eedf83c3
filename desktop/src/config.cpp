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

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len;
        char32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += len;
    }
    return true;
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

}  // namespace quorlink_desktop
