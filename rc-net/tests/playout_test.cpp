#include "rc_net/playout.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "rtp_builder.hpp"

namespace {

using rc_net::playout::Bounds;
using rc_test::Bytes;

struct SettingCase {
    const char* name;
    const char* value;  // nullptr: unset
    std::optional<Bounds> expect;
};

class PlayoutSetting : public testing::TestWithParam<SettingCase> {};

TEST_P(PlayoutSetting, parses) {
    EXPECT_EQ(rc_net::playout::parse_setting(GetParam().value), GetParam().expect);
}

constexpr Bounds def{0, 300};

INSTANTIATE_TEST_SUITE_P(
    Table, PlayoutSetting,
    testing::Values(SettingCase{"unset", nullptr, def}, SettingCase{"off", "off", std::nullopt},
                    SettingCase{"off_upper_with_blanks", "  OFF\t", std::nullopt},
                    SettingCase{"off_mixed_unicode_space", "\xE3\x80\x80oFf\xC2\xA0", std::nullopt},
                    SettingCase{"offx_is_not_off", "offx", def},
                    SettingCase{"pair", "50,200", Bounds{50, 200}},
                    SettingCase{"blanks_and_plus", " 10 , +20 ", Bounds{10, 20}},
                    SettingCase{"third_part_ignored", "10,20,30", Bounds{10, 20}},
                    SettingCase{"min_above_max_kept", "500,100", Bounds{500, 100}},
                    SettingCase{"u32_max", "4294967295,0", Bounds{4294967295u, 0}},
                    SettingCase{"single_number", "10", def}, SettingCase{"nothing_after_comma", "10,", def},
                    SettingCase{"negative", "-10,20", def}, SettingCase{"letters", "ab,cd", def},
                    SettingCase{"lone_plus", "+,5", def}, SettingCase{"over_u32", "4294967296,5", def},
                    SettingCase{"empty", "", def}, SettingCase{"not_utf8", "\xff,5", def}),
    [](const testing::TestParamInfo<SettingCase>& i) { return std::string(i.param.name); });

TEST(PlayoutSetting, configured_reads_the_environment_each_time) {
    ::unsetenv("RC_PLAYOUT_DELAY");
    EXPECT_EQ(rc_net::playout::configured(), def);
    ::setenv("RC_PLAYOUT_DELAY", "Off", 1);
    EXPECT_EQ(rc_net::playout::configured(), std::nullopt);
    ::setenv("RC_PLAYOUT_DELAY", "20,40", 1);
    EXPECT_EQ(rc_net::playout::configured(), (Bounds{20, 40}));
    ::unsetenv("RC_PLAYOUT_DELAY");
}

struct PayloadCase {
    Bounds b;
    std::array<std::uint8_t, 3> bytes;
};

class PlayoutPayload : public testing::TestWithParam<PayloadCase> {};

TEST_P(PlayoutPayload, encodes_ten_millisecond_units) {
    EXPECT_EQ(rc_net::playout::encode_payload(GetParam().b), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Table, PlayoutPayload,
                         testing::Values(PayloadCase{{0, 300}, {0x00, 0x00, 0x1E}},
                                         PayloadCase{{50, 200}, {0x00, 0x50, 0x14}},
                                         PayloadCase{{55, 201}, {0x00, 0x60, 0x15}},
                                         PayloadCase{{0, 0}, {0x00, 0x00, 0x00}},
                                         PayloadCase{{500, 100}, {0x03, 0x20, 0x32}},
                                         PayloadCase{{100000, 100000}, {0xFF, 0xFF, 0xFF}},
                                         PayloadCase{{4294967295u, 4294967295u}, {0xFF, 0xFF, 0xFF}}),
                         // Named by their bounds: without a name ctest shows the row's raw
                         // bytes, padding included, and the names change from build to build.
                         [](const testing::TestParamInfo<PayloadCase>& i) {
                             return std::to_string(i.param.b.min_ms) + "_to_" + std::to_string(i.param.b.max_ms) + "_ms";
                         });

}  // namespace
