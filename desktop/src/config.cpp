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

namespace {

// The code points with the White_Space property, as UTF-8.
constexpr std::string_view unicode_spaces[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
    "\xE2\x81\x9F", "\xE3\x80\x80"};

}  // namespace

std::string_view trim_unicode(std::string_view s) {
    for (bool changed = true; changed && !s.empty();) {
        changed = false;
        for (auto sp : unicode_spaces) {
            if (s.starts_with(sp)) { s.remove_prefix(sp.size()); changed = true; }
            if (s.ends_with(sp)) { s.remove_suffix(sp.size()); changed = true; }
        }
    }
    return s;
}

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when none starts there.
size_t utf8_sequence(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    char32_t cp;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return 0;
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        return 0;
    return len;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t len = utf8_sequence(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t len = utf8_sequence(s, i);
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
