// UTF-8 and white space, for text from the page, the network and the
// environment. The strict forms follow RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace rc_net::text {

// A byte inside a sequence, never the start of one.
constexpr bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length a lead byte announces by its bit pattern alone (1 to 4), or 0
// for a continuation byte or 0xF8-0xFF. Says nothing of what follows.
constexpr std::size_t lead_length(unsigned char c) {
    return c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
}

// Decodes the valid (strict) sequence at s[i] into cp and moves i past it;
// false, with i unchanged, when none starts there.
inline bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
    if (i >= s.size()) return false;
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = lead_length(c);
    if (n == 0 || i + n > s.size()) return false;
    char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (!is_continuation(b)) return false;
        v = (v << 6) | (b & 0x3F);
    }
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < least[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    cp = v;
    i += n;
    return true;
}

// The length of the valid (strict) sequence at s[i], or 0 when none starts there.
inline std::size_t sequence_length(std::string_view s, std::size_t i) {
    std::size_t at = i;
    char32_t cp;
    return next_code_point(s, at, cp) ? at - i : 0;
}

// Strict UTF-8 throughout.
inline bool valid_utf8(std::string_view s) {
    char32_t cp;
    for (std::size_t i = 0; i < s.size();)
        if (!next_code_point(s, i, cp)) return false;
    return true;
}

// The largest n' <= n that does not fall inside a character of s (n < s.size()).
inline std::size_t char_boundary(std::string_view s, std::size_t n) {
    while (n > 0 && n < s.size() && is_continuation(static_cast<unsigned char>(s[n]))) --n;
    return n;
}

// White_Space of the Unicode character database.
inline bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

inline constexpr std::string_view ascii_space = " \t\n\v\f\r";

// s without the bytes of `set` at either end.
inline std::string_view trim(std::string_view s, std::string_view set = ascii_space) {
    auto b = s.find_first_not_of(set);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(set);
    return s.substr(b, e - b + 1);
}

namespace detail {

inline bool space_at(std::string_view s, std::size_t i, std::size_t& len) {
    std::size_t at = i;
    char32_t cp;
    if (!next_code_point(s, at, cp) || !is_unicode_space(cp)) return false;
    len = at - i;
    return true;
}

}  // namespace detail

// s without Unicode white space (as UTF-8) at either end; bytes that are
// not UTF-8 stay.
inline std::string_view trim_unicode(std::string_view s) {
    std::size_t len = 0;
    while (!s.empty() && detail::space_at(s, 0, len)) s.remove_prefix(len);
    // The last character starts at the last byte that is no continuation.
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
        if (!detail::space_at(s, start, len) || start + len != s.size()) break;
        s.remove_suffix(len);
    }
    return s;
}

}  // namespace rc_net::text
