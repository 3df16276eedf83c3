#include "rc_net/playout.hpp"

#include <cstdlib>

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

TEST_P(PlayoutSetting, Parses) {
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

TEST(PlayoutSetting, ConfiguredReadsTheEnvironmentEachTime) {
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

TEST_P(PlayoutPayload, EncodesTenMillisecondUnits) {
    EXPECT_EQ(rc_net::playout::encode_payload(GetParam().b), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Table, PlayoutPayload,
                         testing::Values(PayloadCase{{0, 300}, {0x00, 0x00, 0x1E}},
                                         PayloadCase{{50, 200}, {0x00, 0x50, 0x14}},
                                         PayloadCase{{55, 201}, {0x00, 0x60, 0x15}},
                                         PayloadCase{{0, 0}, {0x00, 0x00, 0x00}},
                                         PayloadCase{{500, 100}, {0x03, 0x20, 0x32}},
                                         PayloadCase{{100000, 100000}, {0xFF, 0xFF, 0xFF}},
                                         PayloadCase{{4294967295u, 4294967295u}, {0xFF, 0xFF, 0xFF}}));

class PlayoutStamp : public testing::Test {
protected:
    rc_net::playout::PlayoutDelayInterceptor pd{Bounds{0, 300}};
    void bind(std::uint8_t id) {
        const std::vector<rc_net::HeaderExt> exts{{1, "urn:x"}, {id, std::string(rc_net::playout::uri)}};
        pd.bind_local_stream(exts);
    }
};

TEST_F(PlayoutStamp, PassesThroughUntilNegotiated) {
    rc_test::Rtp r{.payload = {1, 2}};
    EXPECT_FALSE(pd.stamp(r.bytes()));
    pd.bind_local_stream({});
    EXPECT_EQ(pd.ext_id(), 0);
    EXPECT_FALSE(pd.stamp(r.bytes()));
}

TEST_F(PlayoutStamp, PacketWithoutExtensionGetsOne) {
    bind(2);
    rc_test::Rtp r{.payload = {1, 2}};
    auto out = pd.stamp(r.bytes());
    ASSERT_TRUE(out);
    auto d = rc_net::find_header_ext(*out, 2);
    ASSERT_TRUE(d);
    EXPECT_EQ(Bytes(d->begin(), d->end()), (Bytes{0x00, 0x00, 0x1E}));
    auto v = rc_net::parse_rtp(*out);
    ASSERT_TRUE(v);
    EXPECT_EQ(Bytes(v->payload.begin(), v->payload.end()), (Bytes{1, 2}));
}

TEST_F(PlayoutStamp, ExistingOneByteBlockKeepsTheTransportWideNumber) {
    bind(2);
    rc_test::Rtp r{.ext = true, .ext_body = rc_test::padded4(rc_test::one_byte_el(1, {0x12, 0x34})),
                   .payload = {9}};
    auto out = pd.stamp(r.bytes());
    ASSERT_TRUE(out);
    EXPECT_EQ(rc_net::read_twcc_seq(*out, 1), 0x1234);
    EXPECT_TRUE(rc_net::find_header_ext(*out, 2));
}

TEST_F(PlayoutStamp, TwoByteBlockCannotBeStampedSoOriginalIsKept) {
    bind(2);
    rc_test::Rtp r{.ext = true, .profile = 0x1000, .ext_body = rc_test::padded4(Bytes{1, 2, 0x12, 0x34}),
                   .payload = {9}};
    EXPECT_FALSE(pd.stamp(r.bytes()));
}

}  // namespace
