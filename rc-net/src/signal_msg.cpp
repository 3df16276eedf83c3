// JSON form of the signaling messages.
#include <set>

#include <nlohmann/json.hpp>

#include "rc_net/signal_msg.hpp"

namespace rc_net::signal {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

constexpr std::size_t max_signal_nesting = 64;

constexpr std::string_view tags[] = {
    "hello",    "config",     "peer-joined",      "offer",   "answer",        "error",
    "register", "registered", "connect",          "incoming-connect", "consent", "connect-result",
};
static_assert(std::size(tags) == std::variant_size_v<Msg::Variant>);

ojson ice_to_json(const IceServer& s) {
    ojson e = ojson::object();
    e["urls"] = s.urls;
    if (s.username) e["username"] = *s.username;
    if (s.credential) e["credential"] = *s.credential;
    return e;
}

struct Encoder {
    ojson& j;
    void operator()(const Msg::Hello& m) { j["role"] = m.role; j["code"] = m.code; }
    void operator()(const Msg::Config& m) {
        ojson list = ojson::array();
        for (const auto& s : m.ice_servers) list.push_back(ice_to_json(s));
        j["ice_servers"] = std::move(list);
    }
    void operator()(const Msg::PeerJoined&) {}
    void operator()(const Msg::Offer& m) { j["sdp"] = m.sdp; }
    void operator()(const Msg::Answer& m) { j["sdp"] = m.sdp; }
    void operator()(const Msg::Error& m) { j["reason"] = m.reason; }
    void operator()(const Msg::Register& m) { j["session"] = m.session; j["device"] = m.device; }
    void operator()(const Msg::Registered& m) { j["device_id"] = m.device_id; }
    void operator()(const Msg::Connect& m) {
        j["session"] = m.session;
        j["device"] = m.device;
        j["target"] = m.target;
        j["totp"] = m.totp;
        if (m.ticket) j["ticket"] = *m.ticket;
    }
    void operator()(const Msg::IncomingConnect& m) { j["request_id"] = m.request_id; j["from"] = m.from; }
    void operator()(const Msg::Consent& m) { j["request_id"] = m.request_id; j["allow"] = m.allow; }
    void operator()(const Msg::ConnectResult& m) {
        j["ok"] = m.ok;
        j["reason"] = m.reason;
        j["ticket"] = m.ticket ? ojson(*m.ticket) : ojson(nullptr);
    }
};

// The DOM reader of nlohmann keeps the last of repeated keys silently; this
// SAX front records which keys repeat, in the top-level object and in the
// entries of "ice_servers", where a repeat refuses the message.
class DupSax : public nlohmann::detail::json_sax_dom_parser<json> {
    using Base = nlohmann::detail::json_sax_dom_parser<json>;

public:
    explicit DupSax(json& j) : Base(j, true) {}

    std::set<std::string> top_dups;
    bool entry_dup = false;
    bool too_deep = false;

    bool start_object(std::size_t n) {
        if (!room_for_level()) return false;
        Frame f{true, is_entry_position()};
        stack_.push_back(std::move(f));
        return Base::start_object(n);
    }
    bool end_object() {
        stack_.pop_back();
        return Base::end_object();
    }
    bool start_array(std::size_t n) {
        if (!room_for_level()) return false;
        stack_.push_back(Frame{false, false});
        return Base::start_array(n);
    }
    bool end_array() {
        stack_.pop_back();
        return Base::end_array();
    }
    bool key(std::string& k) {
        auto& f = stack_.back();
        if (!f.keys.insert(k).second) {
            if (stack_.size() == 1) top_dups.insert(k);
            if (f.entry) entry_dup = true;
        }
        f.last_key = k;
        return Base::key(k);
    }

private:
    // No message of the protocol nests deeper than 3; a deep frame only
    // costs memory and time.
    bool room_for_level() {
        if (stack_.size() < max_signal_nesting) return true;
        too_deep = true;
        return false;
    }
    struct Frame {
        bool object;
        bool entry;
        std::set<std::string> keys{};
        std::string last_key{};
    };
    // An object directly inside the array under the top-level "ice_servers".
    bool is_entry_position() const {
        return stack_.size() == 2 && !stack_[1].object && stack_[0].object && stack_[0].last_key == "ice_servers";
    }
    std::vector<Frame> stack_;
};

struct Reader {
    const json& j;
    const std::set<std::string>& dups;
    bool entry_dup;
    std::optional<std::string> fault;

    bool check_once(const char* k) {
        if (dups.count(k)) {
            fault = fmt::format("duplicate field \"{}\"", k);
            return false;
        }
        return true;
    }
    std::string str(const char* k) {
        if (fault || !check_once(k)) return {};
        auto it = j.find(k);
        if (it == j.end()) {
            fault = fmt::format("missing field \"{}\"", k);
            return {};
        }
        if (!it->is_string()) {
            fault = fmt::format("field \"{}\" must be a string", k);
            return {};
        }
        return it->get<std::string>();
    }
    bool boolean(const char* k) {
        if (fault || !check_once(k)) return false;
        auto it = j.find(k);
        if (it == j.end()) {
            fault = fmt::format("missing field \"{}\"", k);
            return false;
        }
        if (!it->is_boolean()) {
            fault = fmt::format("field \"{}\" must be true or false", k);
            return false;
        }
        return it->get<bool>();
    }
    std::optional<std::string> opt_str(const json& obj, const char* k, bool top) {
        if (fault) return std::nullopt;
        if (top && !check_once(k)) return std::nullopt;
        auto it = obj.find(k);
        if (it == obj.end() || it->is_null()) return std::nullopt;
        if (!it->is_string()) {
            fault = fmt::format("field \"{}\" must be a string or null", k);
            return std::nullopt;
        }
        return it->get<std::string>();
    }
    std::vector<IceServer> ice_list(const char* k) {
        std::vector<IceServer> out;
        if (fault || !check_once(k)) return out;
        auto it = j.find(k);
        if (it == j.end()) {
            fault = fmt::format("missing field \"{}\"", k);
            return out;
        }
        if (!it->is_array()) {
            fault = fmt::format("field \"{}\" must be an array", k);
            return out;
        }
        for (const auto& e : *it) {
            if (!e.is_object()) {
                fault = "an ICE server entry must be an object";
                return {};
            }
            IceServer s;
            auto u = e.find("urls");
            if (u == e.end()) {
                fault = "missing field \"urls\" in an ICE server entry";
                return {};
            }
            if (!u->is_array()) {
                fault = "field \"urls\" must be an array of strings";
                return {};
            }
            for (const auto& url : *u) {
                if (!url.is_string()) {
                    fault = "field \"urls\" must be an array of strings";
                    return {};
                }
                s.urls.push_back(url.get<std::string>());
            }
            s.username = opt_str(e, "username", false);
            s.credential = opt_str(e, "credential", false);
            if (fault) return {};
            out.push_back(std::move(s));
        }
        return out;
    }
};

Result<Msg> read_variant(std::string_view tag, Reader& r) {
    auto done = [&](Msg m) -> Result<Msg> {
        if (r.fault) return fail(*r.fault);
        return m;
    };
    if (tag == "hello") {
        auto role = r.str("role");
        auto code = r.str("code");
        return done(Msg::Hello{std::move(role), std::move(code)});
    }
    if (tag == "config") {
        if (r.entry_dup) return fail("duplicate member in an ICE server entry");
        return done(Msg::Config{r.ice_list("ice_servers")});
    }
    if (tag == "peer-joined") return done(Msg::PeerJoined{});
    if (tag == "offer") return done(Msg::Offer{r.str("sdp")});
    if (tag == "answer") return done(Msg::Answer{r.str("sdp")});
    if (tag == "error") return done(Msg::Error{r.str("reason")});
    if (tag == "register") {
        auto session = r.str("session");
        auto device = r.str("device");
        return done(Msg::Register{std::move(session), std::move(device)});
    }
    if (tag == "registered") return done(Msg::Registered{r.str("device_id")});
    if (tag == "connect") {
        Msg::Connect c;
        c.session = r.str("session");
        c.device = r.str("device");
        c.target = r.str("target");
        c.totp = r.str("totp");
        c.ticket = r.opt_str(r.j, "ticket", true);
        return done(std::move(c));
    }
    if (tag == "incoming-connect") {
        auto id = r.str("request_id");
        auto from = r.str("from");
        return done(Msg::IncomingConnect{std::move(id), std::move(from)});
    }
    if (tag == "consent") {
        auto id = r.str("request_id");
        bool allow = r.boolean("allow");
        return done(Msg::Consent{std::move(id), allow});
    }
    if (tag == "connect-result") {
        Msg::ConnectResult c;
        c.ok = r.boolean("ok");
        c.reason = r.str("reason");
        c.ticket = r.opt_str(r.j, "ticket", true);
        return done(std::move(c));
    }
    return fail("unknown message type \"{}\"", tag);
}

}  // namespace

std::string_view Msg::type() const { return tags[v.index()]; }

std::string encode(const Msg& m) {
    ojson j = ojson::object();
    j["type"] = std::string(m.type());
    std::visit(Encoder{j}, m.v);
    // Replace, not throw, on invalid UTF-8: encoding must not fail.
    return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

Result<Msg> decode(std::string_view text) {
    json j;
    DupSax sax(j);
    try {
        if (!json::sax_parse(text, &sax))
            return sax.too_deep ? fail("JSON nested deeper than {} levels", max_signal_nesting) : fail("malformed JSON");
    } catch (const json::exception& e) {
        return fail(e.what());
    }
    if (!j.is_object()) return fail("a signaling message must be a JSON object");
    if (sax.top_dups.count("type")) return fail("duplicate field \"type\"");
    auto t = j.find("type");
    if (t == j.end()) return fail("missing field \"type\"");
    if (!t->is_string()) return fail("field \"type\" must be a string");
    Reader r{j, sax.top_dups, sax.entry_dup, std::nullopt};
    return read_variant(t->get_ref<const std::string&>(), r);
}

}  // namespace rc_net::signal
