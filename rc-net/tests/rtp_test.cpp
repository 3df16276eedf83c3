#include "rc_net/rtp.hpp"

#include <gtest/gtest.h>

#include "rtp_builder.hpp"

namespace {

using rc_test::Bytes;
using rc_test::Rtp;
using rc_test::one_byte_el;
using rc_test::padded4;

TEST(ParseRtp, reads_header_and_payload_without_padding) {
    Rtp r{.seq = 0xBEEF, .ts = 0x01020304, .marker = true, .pt = 96, .ssrc = 7, .csrcs = {1, 2},
          .ext = true, .ext_body = padded4(one_byte_el(1, {0, 5})), .payload = {9, 8, 7}, .padding = 4};
    const Bytes b = r.bytes();
    auto v = rc_net::parse_rtp(b);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->marker);
    EXPECT_EQ(v->payload_type, 96);
    EXPECT_EQ(v->seq, 0xBEEF);
    EXPECT_EQ(v->timestamp, 0x01020304u);
    EXPECT_EQ(v->ssrc, 7u);
    EXPECT_EQ(v->header_size, 12u + 8 + 4 + 4);
    EXPECT_EQ(Bytes(v->payload.begin(), v->payload.end()), (Bytes{9, 8, 7}));
    EXPECT_EQ(v->padding, 4u);
}

TEST(ParseRtp, refuses_malformed_packets) {
    Rtp ok{.payload = {1}};
    Bytes b = ok.bytes();
    EXPECT_FALSE(rc_net::parse_rtp(Bytes(b.begin(), b.begin() + 11)));  // short
    Bytes v1 = b;
    v1[0] = static_cast<std::uint8_t>((v1[0] & 0x3F) | 0x40);  // version 1
    EXPECT_FALSE(rc_net::parse_rtp(v1));
    Bytes cc = b;
    cc[0] |= 0x0F;  // 15 CSRCs that are not there
    EXPECT_FALSE(rc_net::parse_rtp(cc));
    Bytes ext = b;
    ext[0] |= 0x10;  // extension header that is not there
    EXPECT_FALSE(rc_net::parse_rtp(ext));
    Bytes pad = b;
    pad[0] |= 0x20;
    pad.back() = 200;  // padding longer than the packet
    EXPECT_FALSE(rc_net::parse_rtp(pad));
}

TEST(HeaderExt, finds_one_byte_and_two_byte_elements) {
    Rtp one{.ext = true, .ext_body = padded4([] {
                Bytes b = one_byte_el(2, {0xAA});
                b.push_back(0);  // padding between elements
                auto t = one_byte_el(5, {0x12, 0x34});
                b.insert(b.end(), t.begin(), t.end());
                return b;
            }()),
            .payload = {1}};
    EXPECT_EQ(rc_net::read_twcc_seq(one.bytes(), 5), 0x1234);
    EXPECT_FALSE(rc_net::read_twcc_seq(one.bytes(), 2));  // 1 byte: too short
    EXPECT_FALSE(rc_net::find_header_ext(one.bytes(), 3));

    Rtp two{.ext = true, .profile = 0x1000, .ext_body = padded4(Bytes{7, 2, 0xAB, 0xCD}), .payload = {1}};
    EXPECT_EQ(rc_net::read_twcc_seq(two.bytes(), 7), 0xABCD);
    Rtp none{.payload = {1}};
    EXPECT_FALSE(rc_net::read_twcc_seq(none.bytes(), 1));
}

TEST(HeaderExt, truncated_element_is_not_read) {
    Rtp r{.ext = true, .ext_body = Bytes{0x53, 0x01, 0x02, 0x03}, .payload = {1}};  // says 4 bytes, has 3
    EXPECT_FALSE(rc_net::find_header_ext(r.bytes(), 5));
}

TEST(WithOneByteExt, adds_block_to_packet_without_extension) {
    Rtp r{.seq = 5, .csrcs = {9}, .payload = {1, 2, 3}, .padding = 2};
    const Bytes data{0x00, 0x00, 0x1E};
    auto out = rc_net::with_one_byte_ext(r.bytes(), 2, data);
    ASSERT_TRUE(out);
    auto v = rc_net::parse_rtp(*out);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->ext_profile, rc_net::ext_profile_one_byte);
    EXPECT_EQ(v->seq, 5);
    EXPECT_EQ(Bytes(v->payload.begin(), v->payload.end()), (Bytes{1, 2, 3}));
    EXPECT_EQ(v->padding, 2u);
    auto got = rc_net::find_header_ext(*out, 2);
    ASSERT_TRUE(got);
    EXPECT_EQ(Bytes(got->begin(), got->end()), data);
}

TEST(WithOneByteExt, keeps_existing_elements_and_replaces_same_id) {
    Rtp r{.ext = true, .ext_body = padded4(one_byte_el(1, {0x00, 0x07})), .payload = {4}};
    auto out = rc_net::with_one_byte_ext(r.bytes(), 2, Bytes{1, 2, 3});
    ASSERT_TRUE(out);
    EXPECT_EQ(rc_net::read_twcc_seq(*out, 1), 7);
    auto again = rc_net::with_one_byte_ext(*out, 2, Bytes{4, 5, 6});
    ASSERT_TRUE(again);
    auto got = rc_net::find_header_ext(*again, 2);
    ASSERT_TRUE(got);
    EXPECT_EQ(Bytes(got->begin(), got->end()), (Bytes{4, 5, 6}));
    EXPECT_EQ(again->size(), out->size());
    EXPECT_EQ(rc_net::read_twcc_seq(*again, 1), 7);
}

TEST(WithOneByteExt, refuses_what_it_cannot_stamp) {
    const Bytes data{1, 2, 3};
    Rtp two{.ext = true, .profile = 0x1000, .ext_body = padded4(Bytes{7, 2, 0xAB, 0xCD}), .payload = {1}};
    EXPECT_FALSE(rc_net::with_one_byte_ext(two.bytes(), 2, data));
    Rtp plain{.payload = {1}};
    EXPECT_FALSE(rc_net::with_one_byte_ext(plain.bytes(), 0, data));
    EXPECT_FALSE(rc_net::with_one_byte_ext(plain.bytes(), 15, data));
    EXPECT_FALSE(rc_net::with_one_byte_ext(plain.bytes(), 2, Bytes{}));
    EXPECT_FALSE(rc_net::with_one_byte_ext(Bytes{1, 2, 3}, 2, data));
}

TEST(Pli, is_twelve_byte_psfb_with_both_ssrcs) {
    const auto p = rc_net::make_pli(0, 0xA1B2C3D4);
    const std::array<std::uint8_t, 12> want{0x81, 206, 0, 2, 0, 0, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4};
    EXPECT_EQ(p, want);
}

TEST(Extmaps, reads_video_section_and_session_level_lines) {
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
        "a=extmap:9 urn:session-level\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=extmap:4 urn:audio-only\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
        "a=extmap:1 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
        "a=extmap:2/sendrecv http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=extmap:3 urn:later\r\n";
    auto exts = rc_net::video_extmaps_from_sdp(sdp);
    ASSERT_EQ(exts.size(), 3u);
    EXPECT_EQ(exts[0].id, 9);
    EXPECT_EQ(rc_net::find_ext_id(exts, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"),
              1);
    EXPECT_EQ(rc_net::find_ext_id(exts, "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"), 2);
    EXPECT_EQ(rc_net::find_ext_id(exts, "urn:audio-only"), 0);
}

}  // namespace
