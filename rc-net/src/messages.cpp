#include "rc_net/messages.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "rc_net/text.hpp"

namespace rc_net {

namespace {

using json = nlohmann::json;

// Shortest round-trip digits laid out the way the peers' JSON writers do:
// positional while the first digit's exponent is within [lo, hi], otherwise
// d[.ddd]e(+|-)N.
template <class F>
void append_float(std::string& out, F v, int lo, int hi) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    bool neg = false;
    if (!sci.empty() && sci.front() == '-') {
        neg = true;
        sci.remove_prefix(1);
    }
    const auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int e = 0;
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), e);
    if (neg) out.push_back('-');
    if (digits == "0") {  // zero (to_chars gives 0e+00)
        out += "0.0";
        return;
    }
    const int n = static_cast<int>(digits.size());
    if (e >= lo && e <= hi) {
        if (e < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-e - 1), '0');
            out += digits;
        } else if (e + 1 >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(e + 1 - n), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(e + 1));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(e + 1));
        }
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    out += std::to_string(e < 0 ? -e : e);
}

void append_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\b': out += "\\b"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\f': out += "\\f"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            default: break;
        }
        if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
            ++i;
            continue;
        }
        const std::size_t n = text::sequence_length(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    out.push_back('"');
}

class Writer {
public:
    explicit Writer(std::string_view tag) {
        out_.reserve(128);
        out_ += "{\"t\":\"";
        out_ += tag;
        out_ += '"';
    }
    Writer& key(std::string_view k) {
        out_ += ",\"";
        out_ += k;
        out_ += "\":";
        return *this;
    }
    Writer& f64(std::string_view k, double v) { key(k); append_float(out_, v, -5, 15); return *this; }
    Writer& f32(std::string_view k, float v) { key(k); append_float(out_, v, -6, 12); return *this; }
    Writer& str(std::string_view k, std::string_view v) { key(k); append_string(out_, v); return *this; }
    Writer& boolean(std::string_view k, bool v) { key(k); out_ += v ? "true" : "false"; return *this; }
    template <class I>
    Writer& integer(std::string_view k, I v) { key(k); out_ += std::to_string(v); return *this; }
    std::string finish() && {
        out_.push_back('}');
        return std::move(out_);
    }

private:
    std::string out_;
};

// Members of the top-level object, each parsed value with how often its key
// occurred (nlohmann keeps only the last of repeated keys).
struct Members {
    std::map<std::string, int> counts;
    json obj;

    const json* field(const std::string& k) const {
        auto it = obj.find(k);
        return it == obj.end() ? nullptr : &*it;
    }
    bool repeated(const std::string& k) const {
        auto it = counts.find(k);
        return it != counts.end() && it->second > 1;
    }
};

Result<Members> parse_members(std::string_view text) {
    // The parser would skip a byte-order mark; the wire format has none.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark before JSON");
    Members m;
    json::parser_callback_t cb = [&m](int depth, json::parse_event_t ev, json& parsed) {
        if (ev == json::parse_event_t::key && depth == 1) ++m.counts[parsed.get<std::string>()];
        return true;
    };
    try {
        m.obj = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true,
                            /*ignore_comments=*/false);
    } catch (const json::exception& e) {
        return fail("not JSON: {}", e.what());
    }
    if (!m.obj.is_object()) return fail("not a JSON object");
    return m;
}

template <class I>
Result<I> get_int(const Members& m, const std::string& k) {
    if (m.repeated(k)) return fail("repeated field {}", k);
    const json* v = m.field(k);
    if (!v) return fail("missing field {}", k);
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return fail("{} out of range", k);
        return static_cast<I>(u);
    }
    if (v->is_number_integer()) {
        const auto s = v->get<std::int64_t>();
        if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
            s > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
            return fail("{} out of range", k);
        return static_cast<I>(s);
    }
    return fail("{} is not a whole number", k);
}

template <class I>
Result<std::optional<I>> get_opt_int(const Members& m, const std::string& k) {
    if (m.repeated(k)) return fail("repeated field {}", k);
    const json* v = m.field(k);
    if (!v || v->is_null()) return std::optional<I>{};
    auto r = get_int<I>(m, k);
    if (!r) return std::unexpected(r.error());
    return std::optional<I>{*r};
}

Result<double> get_number(const Members& m, const std::string& k) {
    if (m.repeated(k)) return fail("repeated field {}", k);
    const json* v = m.field(k);
    if (!v) return fail("missing field {}", k);
    if (!v->is_number()) return fail("{} is not a number", k);
    return v->get<double>();
}

Result<std::string> get_string(const Members& m, const std::string& k) {
    if (m.repeated(k)) return fail("repeated field {}", k);
    const json* v = m.field(k);
    if (!v) return fail("missing field {}", k);
    if (!v->is_string()) return fail("{} is not a string", k);
    return v->get<std::string>();
}

Result<bool> get_bool(const Members& m, const std::string& k) {
    if (m.repeated(k)) return fail("repeated field {}", k);
    const json* v = m.field(k);
    if (!v) return fail("missing field {}", k);
    if (!v->is_boolean()) return fail("{} is not a boolean", k);
    return v->get<bool>();
}

// Nearest 32-bit value, rounding as IEEE does: past the halfway point
// beyond FLT_MAX the result is infinite.
float to_f32(double d) {
    constexpr double max = std::numeric_limits<float>::max();
    constexpr double halfway = max + 0x1p103;
    if (std::fabs(d) >= halfway) return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(d > 0 ? 1 : -1));
    if (std::fabs(d) > max) return d > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
    return static_cast<float>(d);
}

#define RC_TRY(var, expr)                             \
    auto var##_r = (expr);                            \
    if (!var##_r) return std::unexpected(var##_r.error()); \
    auto var = std::move(*var##_r)

}  // namespace

std::string_view InputMsg::tag() const {
    static constexpr std::string_view tags[] = {"m", "k", "s", "u", "r", "n", "q"};
    return tags[value.index()];
}

std::string encode(const InputMsg& msg) {
    Writer w(msg.tag());
    std::visit(
        [&w](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, InputMsg::Mouse>) {
                w.f64("x", v.x).f64("y", v.y).str("kind", v.kind).str("button", v.button);
            } else if constexpr (std::is_same_v<T, InputMsg::Key>) {
                w.integer("code", v.code).boolean("down", v.down);
            } else if constexpr (std::is_same_v<T, InputMsg::Scroll>) {
                w.integer("dx", v.dx).integer("dy", v.dy);
            } else if constexpr (std::is_same_v<T, InputMsg::Text>) {
                w.str("s", v.s);
            } else if constexpr (std::is_same_v<T, InputMsg::SetRes>) {
                w.integer("p", v.p);
            } else if constexpr (std::is_same_v<T, InputMsg::Stats>) {
                w.f32("fps", v.fps).integer("lost", v.lost).integer("jb", v.jb);
                if (v.rl) w.integer("rl", static_cast<unsigned>(*v.rl));
                if (v.rtt) w.integer("rtt", *v.rtt);
            }
        },
        msg.value);
    return std::move(w).finish();
}

Result<InputMsg> decode_input(std::string_view text) {
    RC_TRY(m, parse_members(text));
    if (m.repeated("t")) return fail("repeated tag");
    const json* t = m.field("t");
    if (!t || !t->is_string()) return fail("no tag");
    const auto& tag = t->get_ref<const std::string&>();
    if (tag == "m") {
        RC_TRY(x, get_number(m, "x"));
        RC_TRY(y, get_number(m, "y"));
        RC_TRY(kind, get_string(m, "kind"));
        RC_TRY(button, get_string(m, "button"));
        return InputMsg{InputMsg::Mouse{x, y, std::move(kind), std::move(button)}};
    }
    if (tag == "k") {
        RC_TRY(code, get_int<std::uint16_t>(m, "code"));
        RC_TRY(down, get_bool(m, "down"));
        return InputMsg{InputMsg::Key{code, down}};
    }
    if (tag == "s") {
        RC_TRY(dx, get_int<std::int32_t>(m, "dx"));
        RC_TRY(dy, get_int<std::int32_t>(m, "dy"));
        return InputMsg{InputMsg::Scroll{dx, dy}};
    }
    if (tag == "u") {
        RC_TRY(s, get_string(m, "s"));
        return InputMsg{InputMsg::Text{std::move(s)}};
    }
    if (tag == "r") {
        RC_TRY(p, get_int<std::uint32_t>(m, "p"));
        return InputMsg{InputMsg::SetRes{p}};
    }
    if (tag == "n") {
        RC_TRY(fps, get_number(m, "fps"));
        RC_TRY(lost, get_int<std::uint32_t>(m, "lost"));
        RC_TRY(jb, get_int<std::uint32_t>(m, "jb"));
        RC_TRY(rl, get_opt_int<std::uint8_t>(m, "rl"));
        RC_TRY(rtt, get_opt_int<std::uint32_t>(m, "rtt"));
        return InputMsg{InputMsg::Stats{to_f32(fps), lost, jb, rl, rtt}};
    }
    if (tag == "q") return InputMsg{InputMsg::Kf{}};
    return fail("unknown tag");
}

}  // namespace rc_net
