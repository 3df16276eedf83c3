#include "rc_net/vp8.hpp"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using rc_net::Vp8Assembler;

struct DescCase {
    const char* name;
    Bytes payload;
    std::optional<rc_net::Vp8Descriptor> expect;  // none: malformed
};

rc_net::Vp8Descriptor desc(std::size_t size, bool start, std::uint8_t pid = 0) {
    rc_net::Vp8Descriptor d;
    d.size = size;
    d.start = start;
    d.pid = pid;
    return d;
}

class Vp8DescriptorTable : public testing::TestWithParam<DescCase> {};

TEST_P(Vp8DescriptorTable, Parses) {
    const auto& c = GetParam();
    auto d = rc_net::parse_vp8_descriptor(c.payload);
    ASSERT_EQ(d.has_value(), c.expect.has_value());
    if (!d) return;
    EXPECT_EQ(d->size, c.expect->size);
    EXPECT_EQ(d->extended, c.expect->extended);
    EXPECT_EQ(d->non_reference, c.expect->non_reference);
    EXPECT_EQ(d->start, c.expect->start);
    EXPECT_EQ(d->pid, c.expect->pid);
    EXPECT_EQ(d->picture_id, c.expect->picture_id);
    EXPECT_EQ(d->picture_id_15bit, c.expect->picture_id_15bit);
    EXPECT_EQ(d->tl0_pic_idx, c.expect->tl0_pic_idx);
    EXPECT_EQ(d->tid, c.expect->tid);
    EXPECT_EQ(d->layer_sync, c.expect->layer_sync);
    EXPECT_EQ(d->key_idx, c.expect->key_idx);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Vp8DescriptorTable,
    testing::Values(
        DescCase{"minimal_start", {0x10, 0xAA}, desc(1, true)},
        DescCase{"non_reference_partition_3", {0x23, 0xAA},
                 [] { auto d = desc(1, false, 3); d.non_reference = true; return d; }()},
        DescCase{"picture_id_7_bit", {0x90, 0x80, 0x05, 0xAA},
                 [] { auto d = desc(3, true); d.extended = true; d.picture_id = 5; return d; }()},
        DescCase{"picture_id_15_bit", {0x90, 0x80, 0x81, 0x23, 0xAA},
                 [] {
                     auto d = desc(4, true);
                     d.extended = true;
                     d.picture_id = 0x123;
                     d.picture_id_15bit = true;
                     return d;
                 }()},
        DescCase{"all_extensions", {0x90, 0xF0, 0xFF, 0xFF, 0x07, 0xBF, 0xAA},
                 [] {
                     auto d = desc(6, true);
                     d.extended = true;
                     d.picture_id = 0x7FFF;
                     d.picture_id_15bit = true;
                     d.tl0_pic_idx = 7;
                     d.tid = 2;
                     d.layer_sync = true;
                     d.key_idx = 0x1F;
                     return d;
                 }()},
        DescCase{"key_idx_only", {0x80, 0x10, 0x03, 0xAA},
                 [] { auto d = desc(3, false); d.extended = true; d.key_idx = 3; return d; }()},
        DescCase{"empty", {}, std::nullopt}, DescCase{"no_payload_after_descriptor", {0x10}, std::nullopt},
        DescCase{"x_without_its_byte", {0x80}, std::nullopt},
        DescCase{"i_without_picture_id", {0x90, 0x80}, std::nullopt},
        DescCase{"m_without_second_byte", {0x90, 0x80, 0x80}, std::nullopt},
        DescCase{"l_without_tl0picidx", {0x90, 0x40}, std::nullopt},
        DescCase{"t_without_its_byte", {0x90, 0x20}, std::nullopt},
        DescCase{"only_extensions_no_payload", {0x90, 0x80, 0x05}, std::nullopt}),
    [](const testing::TestParamInfo<DescCase>& i) { return std::string(i.param.name); });

// One VP8 packet: a one-byte descriptor (start of partition 0 or not) and data.
struct P {
    std::uint16_t seq;
    std::uint32_t ts;
    bool start = false;
    bool marker = false;
    Bytes data = {};
};

void push(Vp8Assembler& a, const P& p) {
    Bytes payload{static_cast<std::uint8_t>(p.start ? 0x10 : 0x00)};
    Bytes data = p.data.empty() ? Bytes{static_cast<std::uint8_t>(p.seq)} : p.data;
    payload.insert(payload.end(), data.begin(), data.end());
    a.push(p.seq, p.ts, p.marker, payload);
}

std::vector<Vp8Assembler::Frame> pop_all(Vp8Assembler& a) {
    std::vector<Vp8Assembler::Frame> out;
    while (auto f = a.pop()) out.push_back(std::move(*f));
    return out;
}

TEST(Vp8Assembler, InOrderFramesComeOutWhole) {
    Vp8Assembler a;
    push(a, {1, 100, true, false, {1, 2}});
    push(a, {2, 100, false, false, {3}});
    EXPECT_TRUE(pop_all(a).empty());
    push(a, {3, 100, false, true, {4}});
    push(a, {4, 200, true, true, {5}});
    auto f = pop_all(a);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].bytes, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(f[0].timestamp, 100u);
    EXPECT_EQ(f[0].dropped, 0u);
    EXPECT_EQ(f[1].bytes, (Bytes{5}));
    EXPECT_EQ(a.buffered(), 0u);
}

TEST(Vp8Assembler, MissingMarkerEndsFrameWhenNextFrameStartsRightAfter) {
    Vp8Assembler a;
    push(a, {1, 100, true});
    push(a, {2, 100});
    EXPECT_TRUE(pop_all(a).empty());
    push(a, {3, 200, true, true});
    auto f = pop_all(a);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].bytes, (Bytes{1, 2}));
    EXPECT_EQ(f[1].bytes, (Bytes{3}));
}

TEST(Vp8Assembler, GapHealedByRetransmission) {
    Vp8Assembler a;
    push(a, {1, 100, true});
    push(a, {3, 100, false, true});
    push(a, {4, 200, true, true});
    EXPECT_TRUE(pop_all(a).empty());  // frame 200 waits behind the hole
    push(a, {2, 100});
    auto f = pop_all(a);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].bytes, (Bytes{1, 2, 3}));
    EXPECT_EQ(f[0].dropped, 0u);
    EXPECT_EQ(a.counters().frames_discarded, 0u);
}

TEST(Vp8Assembler, UnhealedGapDiscardsFrameAfterMaxDelayAndLatePacketIsIgnored) {
    Vp8Assembler a;
    push(a, {1, 0, true});
    push(a, {3, 0, false, true});
    std::vector<Vp8Assembler::Frame> got;
    std::uint16_t seq = 4;
    // One frame every 3,000 ticks (30 fps); held back until the hole is 300 ms old.
    for (std::uint32_t ts = 3000; ts <= 27000; ts += 3000) {
        push(a, {seq++, ts, true, true});
        auto f = pop_all(a);
        EXPECT_TRUE(f.empty()) << ts;
    }
    push(a, {seq++, 30000, true, true});
    got = pop_all(a);
    ASSERT_EQ(got.size(), 10u);  // every waiting frame at once, in order
    EXPECT_EQ(got[0].timestamp, 3000u);
    EXPECT_EQ(got[0].dropped, 2u);  // packets 1 and 3
    EXPECT_EQ(got[0].padding, 0u);
    EXPECT_EQ(got[1].dropped, 0u);
    EXPECT_EQ(a.counters().frames_discarded, 1u);
    push(a, {2, 0});  // the retransmission comes too late
    EXPECT_TRUE(pop_all(a).empty());
    EXPECT_EQ(a.counters().late, 1u);
}

TEST(Vp8Assembler, HoleWiderThanWindowDiscardsAtOnce) {
    Vp8Assembler a;
    push(a, {10, 100, true});
    push(a, {static_cast<std::uint16_t>(10 + Vp8Assembler::late_window), 101, true, true});
    auto f = pop_all(a);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].timestamp, 101u);
    EXPECT_EQ(f[0].dropped, 1u);
}

TEST(Vp8Assembler, HoleJustInsideWindowWaits) {
    Vp8Assembler a;
    push(a, {10, 100, true});
    push(a, {static_cast<std::uint16_t>(10 + Vp8Assembler::late_window - 1), 101, true, true});
    EXPECT_TRUE(pop_all(a).empty());
}

TEST(Vp8Assembler, PaddingIsDroppedAndReportedAsPadding) {
    Vp8Assembler a;
    push(a, {1, 100, true, true});
    a.push(2, 100, false, {});  // padding-only packet
    push(a, {3, 200, true, true});
    auto f = pop_all(a);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1].dropped, 1u);
    EXPECT_EQ(f[1].padding, 1u);
}

TEST(Vp8Assembler, MalformedDescriptorDiscardsItsFrame) {
    Vp8Assembler a;
    push(a, {1, 100, true});
    a.push(2, 100, false, Bytes{0x80});  // X set, extension byte missing
    push(a, {3, 100, false, true});
    push(a, {4, 200, true, true});
    auto f = pop_all(a);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].timestamp, 200u);
    EXPECT_EQ(f[0].dropped, 3u);
    EXPECT_EQ(a.counters().malformed, 1u);
}

TEST(Vp8Assembler, JoiningMidFrameDropsUntilAFrameStart) {
    Vp8Assembler a;
    push(a, {7, 100});
    push(a, {8, 100, false, true});
    push(a, {9, 200, true, true});
    auto f = pop_all(a);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].timestamp, 200u);
    EXPECT_EQ(f[0].dropped, 2u);
}

TEST(Vp8Assembler, SequenceWrapAndDuplicates) {
    Vp8Assembler a;
    push(a, {65534, 100, true});
    push(a, {65535, 100});
    push(a, {65535, 100});
    push(a, {0, 100, false, true});
    push(a, {1, 200, true, true});
    auto f = pop_all(a);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].bytes, (Bytes{0xFE, 0xFF, 0x00}));
    EXPECT_EQ(a.counters().duplicates, 1u);
}

TEST(Vp8Assembler, TimestampChangeWithoutFrameStartBreaksFrame) {
    Vp8Assembler a;
    push(a, {1, 100, true});
    push(a, {2, 200});  // another timestamp but no frame start: the marker packet is missing
    push(a, {3, 300, true, true});
    auto f = pop_all(a);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].timestamp, 300u);
    EXPECT_EQ(f[0].dropped, 2u);
}

}  // namespace
