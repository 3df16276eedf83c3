#include "rc_net/messages.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using rc_net::InputMsg;
using rc_net::decode_input;
using rc_net::encode;

namespace {

struct WireCase {
    const char* name;
    InputMsg msg;
    const char* json;
};

class InputMsgWire : public testing::TestWithParam<WireCase> {};

TEST_P(InputMsgWire, encodes_to_exact_text_and_decodes_back) {
    const auto& c = GetParam();
    EXPECT_EQ(encode(c.msg), c.json);
    auto back = decode_input(c.json);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, c.msg);
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, InputMsgWire,
    testing::Values(
        WireCase{"mouse", InputMsg::Mouse{0.25, 0.5, "move", "left"},
                 R"({"t":"m","x":0.25,"y":0.5,"kind":"move","button":"left"})"},
        WireCase{"mouse_whole_numbers", InputMsg::Mouse{3, 0, "down", "right"},
                 R"({"t":"m","x":3.0,"y":0.0,"kind":"down","button":"right"})"},
        WireCase{"mouse_negative_zero_and_tiny", InputMsg::Mouse{-0.0, 2.5e-7, "up", "left"},
                 R"({"t":"m","x":-0.0,"y":2.5e-7,"kind":"up","button":"left"})"},
        WireCase{"mouse_large_and_small_positional", InputMsg::Mouse{1e15, 1e-5, "drag", "left"},
                 R"({"t":"m","x":1000000000000000.0,"y":0.00001,"kind":"drag","button":"left"})"},
        WireCase{"mouse_exponent_forms", InputMsg::Mouse{1e16, -1.5e-6, "move", "left"},
                 R"({"t":"m","x":1e+16,"y":-1.5e-6,"kind":"move","button":"left"})"},
        WireCase{"mouse_shortest_round_trip", InputMsg::Mouse{0.1, 1.0 / 3.0, "move", "left"},
                 R"({"t":"m","x":0.1,"y":0.3333333333333333,"kind":"move","button":"left"})"},
        WireCase{"key", InputMsg::Key{30, true}, R"({"t":"k","code":30,"down":true})"},
        WireCase{"key_release_max_code", InputMsg::Key{65535, false}, R"({"t":"k","code":65535,"down":false})"},
        WireCase{"scroll_extremes", InputMsg::Scroll{std::numeric_limits<std::int32_t>::min(), 2147483647},
                 R"({"t":"s","dx":-2147483648,"dy":2147483647})"},
        WireCase{"text_escapes", InputMsg::Text{"a\"b\\c\n\t\x01\x7f é"},
                 "{\"t\":\"u\",\"s\":\"a\\\"b\\\\c\\n\\t\\u0001\x7f \xc3\xa9\"}"},
        WireCase{"set_res", InputMsg::SetRes{1080}, R"({"t":"r","p":1080})"},
        WireCase{"stats_with_rl_only", InputMsg::Stats{29.5f, 0, 40, 1, std::nullopt},
                 R"({"t":"n","fps":29.5,"lost":0,"jb":40,"rl":1})"},
        WireCase{"stats_all_fields", InputMsg::Stats{0.1f, 7, 12, 0, 4294967295u},
                 R"({"t":"n","fps":0.1,"lost":7,"jb":12,"rl":0,"rtt":4294967295})"},
        WireCase{"stats_no_optionals", InputMsg::Stats{30.f, 1, 2, std::nullopt, std::nullopt},
                 R"({"t":"n","fps":30.0,"lost":1,"jb":2})"},
        WireCase{"stats_f32_exponent_bounds", InputMsg::Stats{1e12f, 0, 0, std::nullopt, 5},
                 R"({"t":"n","fps":1000000000000.0,"lost":0,"jb":0,"rtt":5})"},
        WireCase{"kf", InputMsg::Kf{}, R"({"t":"q"})"}),
    [](const testing::TestParamInfo<WireCase>& i) { return std::string(i.param.name); });

TEST(InputMsgEncode, float_forms_at_their_width) {
    // 32-bit values: positional from 1e-6 up to below 1e13.
    EXPECT_EQ(encode(InputMsg::Stats{1e-6f, 0, 0, {}, {}}), R"({"t":"n","fps":0.000001,"lost":0,"jb":0})");
    EXPECT_EQ(encode(InputMsg::Stats{1e-7f, 0, 0, {}, {}}), R"({"t":"n","fps":1e-7,"lost":0,"jb":0})");
    EXPECT_EQ(encode(InputMsg::Stats{1e13f, 0, 0, {}, {}}), R"({"t":"n","fps":1e+13,"lost":0,"jb":0})");
    EXPECT_EQ(encode(InputMsg::Stats{123456.f, 0, 0, {}, {}}), R"({"t":"n","fps":123456.0,"lost":0,"jb":0})");
    // 64-bit: exponent form below 1e-5.
    EXPECT_EQ(encode(InputMsg::Mouse{1e-6, 12.75, "move", "left"}),
              R"({"t":"m","x":1e-6,"y":12.75,"kind":"move","button":"left"})");
}

TEST(InputMsgEncode, non_finite_floats_are_null) {
    EXPECT_EQ(encode(InputMsg::Mouse{std::nan(""), std::numeric_limits<double>::infinity(), "move", "left"}),
              R"({"t":"m","x":null,"y":null,"kind":"move","button":"left"})");
}

TEST(InputMsgEncode, invalid_utf8_is_replaced_so_the_text_stays_json) {
    const std::string s = encode(InputMsg::Text{std::string("a\xff" "b\xc3", 4)});
    EXPECT_EQ(s, "{\"t\":\"u\",\"s\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}");
    auto back = decode_input(s);
    ASSERT_TRUE(back.has_value());
}

struct DecodeCase {
    const char* name;
    const char* text;
    std::optional<InputMsg> expect;  // none: refused
};

class InputMsgDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(InputMsgDecode, accepts_or_refuses) {
    const auto& c = GetParam();
    auto r = decode_input(c.text);
    if (!c.expect) {
        EXPECT_FALSE(r.has_value()) << "accepted: " << c.text;
    } else {
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
        EXPECT_EQ(*r, *c.expect);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, InputMsgDecode,
    testing::Values(
        DecodeCase{"kf", R"({"t":"q"})", InputMsg::Kf{}},
        DecodeCase{"kf_ignores_extra_members", R"({"t":"q","x":[1,{"a":null}],"code":"z"})", InputMsg::Kf{}},
        DecodeCase{"tag_last", R"({"x":0.5,"y":1,"kind":"up","button":"left","t":"m"})",
                   InputMsg::Mouse{0.5, 1.0, "up", "left"}},
        DecodeCase{"whitespace_around", " \t\r\n{ \"t\" : \"k\", \"code\" : 30, \"down\" : false }\n ",
                   InputMsg::Key{30, false}},
        DecodeCase{"escaped_tag", R"({"t":"\u0071"})", InputMsg::Kf{}},
        DecodeCase{"no_tag", R"({"code":30,"down":true})", std::nullopt},
        DecodeCase{"tag_twice", R"({"t":"q","t":"q"})", std::nullopt},
        DecodeCase{"tag_upper_case", R"({"t":"Q"})", std::nullopt},
        DecodeCase{"host_report_tag", R"({"t":"hb"})", std::nullopt},
        DecodeCase{"tag_not_string", R"({"t":1})", std::nullopt},
        DecodeCase{"array_form", R"(["k",30,true])", std::nullopt},
        DecodeCase{"not_json", "hello", std::nullopt},
        DecodeCase{"trailing_garbage", R"({"t":"q"} x)", std::nullopt},
        DecodeCase{"two_values", R"({"t":"q"}{"t":"q"})", std::nullopt},
        DecodeCase{"byte_order_mark", "\xEF\xBB\xBF{\"t\":\"q\"}", std::nullopt},
        DecodeCase{"deeply_nested_unknown_member",
                   [] {
                       static const std::string s =
                           "{\"t\":\"q\",\"x\":" + std::string(20000, '[') + std::string(20000, ']') + "}";
                       return s.c_str();
                   }(),
                   InputMsg::Kf{}},
        DecodeCase{"invalid_utf8", "{\"t\":\"u\",\"s\":\"\xff\"}", std::nullopt},
        DecodeCase{"key_code_30", R"({"t":"k","code":30,"down":true})", InputMsg::Key{30, true}},
        DecodeCase{"key_code_too_big", R"({"t":"k","code":65536,"down":true})", std::nullopt},
        DecodeCase{"key_code_negative", R"({"t":"k","code":-1,"down":true})", std::nullopt},
        DecodeCase{"key_code_fraction", R"({"t":"k","code":30.0,"down":true})", std::nullopt},
        DecodeCase{"key_code_exponent", R"({"t":"k","code":3e1,"down":true})", std::nullopt},
        DecodeCase{"key_code_string", R"({"t":"k","code":"30","down":true})", std::nullopt},
        DecodeCase{"key_down_number", R"({"t":"k","code":30,"down":1})", std::nullopt},
        DecodeCase{"key_field_repeated", R"({"t":"k","code":30,"code":31,"down":true})", std::nullopt},
        DecodeCase{"unknown_member_repeated_is_ignored", R"({"t":"k","zz":1,"zz":2,"code":1,"down":true})",
                   InputMsg::Key{1, true}},
        DecodeCase{"scroll_min", R"({"t":"s","dx":-2147483648,"dy":0})",
                   InputMsg::Scroll{std::numeric_limits<std::int32_t>::min(), 0}},
        DecodeCase{"scroll_over_max", R"({"t":"s","dx":2147483648,"dy":0})", std::nullopt},
        DecodeCase{"scroll_missing_dy", R"({"t":"s","dx":1})", std::nullopt},
        DecodeCase{"text_null", R"({"t":"u","s":null})", std::nullopt},
        DecodeCase{"text_number", R"({"t":"u","s":5})", std::nullopt},
        DecodeCase{"set_res_max", R"({"t":"r","p":4294967295})", InputMsg::SetRes{4294967295u}},
        DecodeCase{"set_res_over_max", R"({"t":"r","p":4294967296})", std::nullopt},
        DecodeCase{"mouse_string_for_number", R"({"t":"m","x":"1","y":1,"kind":"up","button":"left"})",
                   std::nullopt},
        DecodeCase{"mouse_number_for_string", R"({"t":"m","x":1,"y":1,"kind":2,"button":"left"})", std::nullopt},
        DecodeCase{"stats_rl_null", R"({"t":"n","fps":30,"lost":0,"jb":0,"rl":null})",
                   InputMsg::Stats{30.f, 0, 0, std::nullopt, std::nullopt}},
        DecodeCase{"stats_rl_absent_rtt_given", R"({"t":"n","fps":1.5,"lost":2,"jb":3,"rtt":80})",
                   InputMsg::Stats{1.5f, 2, 3, std::nullopt, 80u}},
        DecodeCase{"stats_rl_256", R"({"t":"n","fps":30,"lost":0,"jb":0,"rl":256})", std::nullopt},
        DecodeCase{"stats_rl_repeated", R"({"t":"n","fps":30,"lost":0,"jb":0,"rl":1,"rl":null})", std::nullopt},
        DecodeCase{"stats_without_jb", R"({"t":"n","fps":30,"lost":0})", std::nullopt},
        DecodeCase{"stats_fps_rounded_to_f32", R"({"t":"n","fps":0.1,"lost":0,"jb":0})",
                   InputMsg::Stats{0.1f, 0, 0, std::nullopt, std::nullopt}},
        DecodeCase{"stats_fps_beyond_f32_is_infinite", R"({"t":"n","fps":1e300,"lost":0,"jb":0})",
                   InputMsg::Stats{std::numeric_limits<float>::infinity(), 0, 0, std::nullopt, std::nullopt}}),
    [](const testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

}  // namespace
