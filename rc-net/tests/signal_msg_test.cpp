// JSON form of the signaling messages: exact encodings, strict decoding.
#include <gtest/gtest.h>

#include "rc_net/signal.hpp"

using rc_net::signal::decode;
using rc_net::signal::encode;
using rc_net::signal::IceServer;
using rc_net::signal::Msg;

namespace {

struct EncodeCase {
    const char* name;
    Msg msg;
    const char* json;
};

TEST(SignalMsg, encodes_every_variant_compactly_in_declaration_order) {
    const EncodeCase cases[] = {
        {"hello", Msg::Hello{"host", "ABC123"}, R"({"type":"hello","role":"host","code":"ABC123"})"},
        {"config", Msg::Config{{IceServer{{"stun:s:3478"}, {}, {}}, IceServer{{"turn:t:3478", "turns:t:5349"}, "u", "p"}}},
         R"({"type":"config","ice_servers":[{"urls":["stun:s:3478"]},{"urls":["turn:t:3478","turns:t:5349"],"username":"u","credential":"p"}]})"},
        {"config-empty", Msg::Config{}, R"({"type":"config","ice_servers":[]})"},
        {"peer-joined", Msg::PeerJoined{}, R"({"type":"peer-joined"})"},
        {"offer", Msg::Offer{"v=0\r\n"}, R"({"type":"offer","sdp":"v=0\r\n"})"},
        {"answer", Msg::Answer{"a"}, R"({"type":"answer","sdp":"a"})"},
        {"error", Msg::Error{"peer-gone"}, R"({"type":"error","reason":"peer-gone"})"},
        {"register", Msg::Register{"tok", "Desk"}, R"({"type":"register","session":"tok","device":"Desk"})"},
        {"registered", Msg::Registered{"d1"}, R"({"type":"registered","device_id":"d1"})"},
        {"connect-no-ticket", Msg::Connect{"tok", "Lap", "d1", "123456", {}},
         R"({"type":"connect","session":"tok","device":"Lap","target":"d1","totp":"123456"})"},
        {"connect-ticket", Msg::Connect{"tok", "Lap", "d1", "", "tk"},
         R"({"type":"connect","session":"tok","device":"Lap","target":"d1","totp":"","ticket":"tk"})"},
        {"incoming-connect", Msg::IncomingConnect{"r1", "Lap"}, R"({"type":"incoming-connect","request_id":"r1","from":"Lap"})"},
        {"consent", Msg::Consent{"r1", true}, R"({"type":"consent","request_id":"r1","allow":true})"},
        {"connect-result-null", Msg::ConnectResult{false, "bad 2FA code", {}},
         R"({"type":"connect-result","ok":false,"reason":"bad 2FA code","ticket":null})"},
        {"connect-result-ticket", Msg::ConnectResult{true, "", "tk"},
         R"({"type":"connect-result","ok":true,"reason":"","ticket":"tk"})"},
        {"escapes", Msg::Error{"q\"b\\\x01\b\t\n\f\r\x1f\xc3\xa9"},
         R"({"type":"error","reason":"q\"b\\\u0001\b\t\n\f\r\u001f)" "\xc3\xa9" R"("})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(c.msg), c.json);
        auto back = decode(c.json);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, c.msg);
    }
}

struct DecodeCase {
    const char* name;
    const char* json;
    std::optional<Msg> expect;  // nullopt: refused
};

TEST(SignalMsg, decodes_by_the_strict_rules) {
    const DecodeCase cases[] = {
        {"type last", R"({"sdp":"x","type":"offer"})", Msg::Offer{"x"}},
        {"whitespace around", " \t\r\n{\"type\":\"peer-joined\"}\n ", Msg::PeerJoined{}},
        {"peer-joined extra members", R"({"type":"peer-joined","sdp":1,"x":{"a":[1]}})", Msg::PeerJoined{}},
        {"unknown member ignored", R"({"type":"answer","sdp":"s","extra":null})", Msg::Answer{"s"}},
        {"escaped tag", R"({"type":"he\u006clo","role":"viewer","code":"c"})", Msg::Hello{"viewer", "c"}},
        {"ignored member may repeat", R"({"type":"answer","sdp":"s","x":1,"x":2})", Msg::Answer{"s"}},
        {"ticket null", R"({"type":"connect-result","ok":true,"reason":"","ticket":null})", Msg::ConnectResult{true, "", {}}},
        {"ticket absent", R"({"type":"connect-result","ok":true,"reason":""})", Msg::ConnectResult{true, "", {}}},
        {"connect ticket null", R"({"type":"connect","session":"s","device":"d","target":"t","totp":"1","ticket":null})",
         Msg::Connect{"s", "d", "t", "1", {}}},
        {"empty urls", R"({"type":"config","ice_servers":[{"urls":[],"username":null,"x":5}]})",
         Msg::Config{{IceServer{{}, {}, {}}}}},
        {"not json", "hello", std::nullopt},
        {"array", R"(["offer","x"])", std::nullopt},
        {"trailing chars", R"({"type":"peer-joined"}x)", std::nullopt},
        {"two objects", R"({"type":"peer-joined"}{})", std::nullopt},
        {"no type", R"({"sdp":"x"})", std::nullopt},
        {"type twice", R"({"type":"offer","type":"offer","sdp":"x"})", std::nullopt},
        {"type case", R"({"type":"Offer","sdp":"x"})", std::nullopt},
        {"unknown tag", R"({"type":"bye"})", std::nullopt},
        {"type not string", R"({"type":1})", std::nullopt},
        {"field twice", R"({"type":"offer","sdp":"x","sdp":"y"})", std::nullopt},
        {"missing reason", R"({"type":"connect-result","ok":false})", std::nullopt},
        {"ok as 1", R"({"type":"connect-result","ok":1,"reason":""})", std::nullopt},
        {"ok as string", R"({"type":"connect-result","ok":"true","reason":""})", std::nullopt},
        {"ok null", R"({"type":"connect-result","ok":null,"reason":""})", std::nullopt},
        {"allow missing", R"({"type":"consent","request_id":"r"})", std::nullopt},
        {"sdp null", R"({"type":"offer","sdp":null})", std::nullopt},
        {"sdp number", R"({"type":"offer","sdp":5})", std::nullopt},
        {"code object", R"({"type":"hello","role":"host","code":{}})", std::nullopt},
        {"ticket number", R"({"type":"connect-result","ok":true,"reason":"","ticket":3})", std::nullopt},
        {"config without list", R"({"type":"config"})", std::nullopt},
        {"urls single string", R"({"type":"config","ice_servers":[{"urls":["a"]},{"urls":"stun:x"}]})", std::nullopt},
        {"urls missing", R"({"type":"config","ice_servers":[{}]})", std::nullopt},
        {"entry not object", R"({"type":"config","ice_servers":["stun:x"]})", std::nullopt},
        {"username number", R"({"type":"config","ice_servers":[{"urls":[],"username":1}]})", std::nullopt},
        {"entry member twice", R"({"type":"config","ice_servers":[{"urls":[],"urls":[]}]})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode(c.json);
        if (c.expect) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, *c.expect);
        } else {
            ASSERT_FALSE(r);
            EXPECT_FALSE(r.error().message.empty());
        }
    }
}

TEST(SignalMsg, entry_without_username_round_trips_without_member_and_converts_to_empty_strings) {
    auto m = decode(R"({"type":"config","ice_servers":[{"urls":["turn:t"],"username":null,"credential":null}]})");
    ASSERT_TRUE(m);
    EXPECT_EQ(encode(*m), R"({"type":"config","ice_servers":[{"urls":["turn:t"]}]})");
    auto rtc = rc_net::signal::to_rtc(m->get_if<Msg::Config>()->ice_servers.at(0));
    EXPECT_EQ(rtc.urls, std::vector<std::string>{"turn:t"});
    EXPECT_EQ(rtc.username, "");
    EXPECT_EQ(rtc.credential, "");
}

TEST(SignalMsg, sdp_line_ends_are_escaped_and_read_back_unchanged) {
    std::string sdp = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\na=candidate:1 1 UDP 1 10.203.0.1 5000 typ host\r\n";
    auto text = encode(Msg::Offer{sdp});
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_NE(text.find("\\r\\n"), std::string::npos);
    auto back = decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get_if<Msg::Offer>()->sdp, sdp);
}

}  // namespace

namespace {

// A frame from the server nests as deep as it likes; the reader stops at 64
// levels, where no message of the protocol ever goes, with its own words.
TEST(SignalMsg, nesting_past_64_levels_is_refused_with_its_own_error) {
    auto nested = [](int levels) {
        // The top-level object is one level; the ignored member adds the rest.
        std::string open(static_cast<std::size_t>(levels - 1), '['), close(static_cast<std::size_t>(levels - 1), ']');
        return R"({"type":"registered","device_id":"d1","x":)" + open + close + "}";
    };
    auto at_cap = decode(nested(64));
    ASSERT_TRUE(at_cap) << at_cap.error().message;
    EXPECT_TRUE(at_cap->get_if<Msg::Registered>());
    for (int levels : {65, 100000}) {
        auto deep = decode(nested(levels));
        ASSERT_FALSE(deep) << levels;
        EXPECT_EQ(deep.error().message, "JSON nested deeper than 64 levels") << levels;
    }
    // Objects count as levels too.
    std::string objects = R"({"type":"peer-joined","x":)";
    for (int i = 0; i < 70; ++i) objects += R"({"a":)";
    objects += "1" + std::string(70, '}') + "}";
    EXPECT_FALSE(decode(objects));
}

}  // namespace
