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

TEST_P(Vp8DescriptorTable, parses) {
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

// One VP8 packet: a one-byte descriptor (start of partition 0 or not) and
// data (by default the low byte of its sequence number). `raw` is sent as
// the whole payload instead: padding, a broken descriptor. With
// `nothing_yet`, no frame may come out right after it.
struct P {
    std::uint16_t seq;
    std::uint32_t ts;
    bool start = false;
    bool marker = false;
    Bytes data = {};
    std::optional<Bytes> raw = std::nullopt;
    bool nothing_yet = false;
};

void push(Vp8Assembler& a, const P& p) {
    if (p.raw) {
        a.push(p.seq, p.ts, p.marker, *p.raw);
        return;
    }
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

// A frame that comes out; what is left unset is not checked.
struct Out {
    std::uint32_t ts;
    std::optional<Bytes> bytes = std::nullopt;
    std::optional<std::uint64_t> dropped = std::nullopt;
    std::optional<std::uint64_t> padding = std::nullopt;
};

struct Counts {
    std::optional<std::uint64_t> late, duplicates, malformed, frames_discarded;
    std::optional<std::size_t> buffered;
};

struct AsmCase {
    const char* name;
    std::vector<P> packets;
    std::vector<Out> frames;  // every frame after the last packet, in order
    std::vector<P> late = {};  // after those frames: each gives nothing
    Counts counts = {};
};

P padding(std::uint16_t seq, std::uint32_t ts) { return {seq, ts, false, false, {}, Bytes{}}; }

// Frames every 3,000 ticks (30 fps) behind a hole in the first: held back
// until the hole is 300 ms old, then all at once.
AsmCase unhealed_gap() {
    AsmCase c{"unhealed_gap_discards_its_frame_after_the_max_delay_and_a_late_packet_is_ignored",
              {{1, 0, true}, {3, 0, false, true}},
              {}};
    std::uint16_t seq = 4;
    for (std::uint32_t ts = 3000; ts <= 27000; ts += 3000) c.packets.push_back({seq++, ts, true, true, {}, {}, true});
    c.packets.push_back({seq++, 30000, true, true});
    for (std::uint32_t ts = 3000; ts <= 30000; ts += 3000) c.frames.push_back({ts});
    c.frames[0].dropped = 2;  // packets 1 and 3
    c.frames[0].padding = 0;
    c.frames[1].dropped = 0;
    c.late = {{2, 0}};  // the retransmission comes too late
    c.counts.frames_discarded = 1;
    c.counts.late = 1;
    return c;
}

class Vp8AssemblerTable : public testing::TestWithParam<AsmCase> {};

TEST_P(Vp8AssemblerTable, assembles) {
    const auto& c = GetParam();
    Vp8Assembler a;
    for (const auto& p : c.packets) {
        push(a, p);
        if (p.nothing_yet) {
            EXPECT_TRUE(pop_all(a).empty()) << "after " << p.seq;
        }
    }
    auto f = pop_all(a);
    ASSERT_EQ(f.size(), c.frames.size());
    for (std::size_t i = 0; i < f.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& want = c.frames[i];
        EXPECT_EQ(f[i].timestamp, want.ts);
        if (want.bytes) {
            EXPECT_EQ(f[i].bytes, *want.bytes);
        }
        if (want.dropped) {
            EXPECT_EQ(f[i].dropped, *want.dropped);
        }
        if (want.padding) {
            EXPECT_EQ(f[i].padding, *want.padding);
        }
    }
    for (const auto& p : c.late) {
        push(a, p);
        EXPECT_TRUE(pop_all(a).empty()) << "after " << p.seq;
    }
    const auto& n = c.counts;
    if (n.late) {
        EXPECT_EQ(a.counters().late, *n.late);
    }
    if (n.duplicates) {
        EXPECT_EQ(a.counters().duplicates, *n.duplicates);
    }
    if (n.malformed) {
        EXPECT_EQ(a.counters().malformed, *n.malformed);
    }
    if (n.frames_discarded) {
        EXPECT_EQ(a.counters().frames_discarded, *n.frames_discarded);
    }
    if (n.buffered) {
        EXPECT_EQ(a.buffered(), *n.buffered);
    }
}

constexpr auto window_edge = static_cast<std::uint16_t>(10 + Vp8Assembler::late_window);

INSTANTIATE_TEST_SUITE_P(
    Table, Vp8AssemblerTable,
    testing::Values(
        AsmCase{"in_order_frames_come_out_whole",
                {{1, 100, true, false, {1, 2}}, {2, 100, false, false, {3}, {}, true}, {3, 100, false, true, {4}},
                 {4, 200, true, true, {5}}},
                {{100, Bytes{1, 2, 3, 4}, 0}, {200, Bytes{5}}},
                {},
                {.buffered = 0}},
        AsmCase{"a_missing_marker_ends_the_frame_when_the_next_frame_starts_right_after",
                {{1, 100, true}, {2, 100, false, false, {}, {}, true}, {3, 200, true, true}},
                {{100, Bytes{1, 2}}, {200, Bytes{3}}}},
        // Frame 200 waits behind the hole until its retransmission fills it.
        AsmCase{"a_gap_is_healed_by_retransmission",
                {{1, 100, true}, {3, 100, false, true}, {4, 200, true, true, {}, {}, true}, {2, 100}},
                {{100, Bytes{1, 2, 3}, 0}, {200}},
                {},
                {.frames_discarded = 0}},
        unhealed_gap(),
        AsmCase{"a_hole_wider_than_the_window_discards_at_once",
                {{10, 100, true}, {window_edge, 101, true, true}},
                {{101, std::nullopt, 1}}},
        AsmCase{"a_hole_just_inside_the_window_waits",
                {{10, 100, true}, {static_cast<std::uint16_t>(window_edge - 1), 101, true, true}},
                {}},
        AsmCase{"padding_is_dropped_and_reported_as_padding",
                {{1, 100, true, true}, padding(2, 100), {3, 200, true, true}},
                {{100}, {200, std::nullopt, 1, 1}}},
        // X set, its extension byte missing.
        AsmCase{"a_malformed_descriptor_discards_its_frame",
                {{1, 100, true}, {2, 100, false, false, {}, Bytes{0x80}}, {3, 100, false, true}, {4, 200, true, true}},
                {{200, std::nullopt, 3}},
                {},
                {.malformed = 1}},
        AsmCase{"joining_mid_frame_drops_until_a_frame_start",
                {{7, 100}, {8, 100, false, true}, {9, 200, true, true}},
                {{200, std::nullopt, 2}}},
        AsmCase{"sequence_wrap_and_duplicates",
                {{65534, 100, true}, {65535, 100}, {65535, 100}, {0, 100, false, true}, {1, 200, true, true}},
                {{100, Bytes{0xFE, 0xFF, 0x00}}, {200}},
                {},
                {.duplicates = 1}},
        // Another timestamp but no frame start: the marker packet is missing.
        AsmCase{"a_timestamp_change_without_a_frame_start_breaks_the_frame",
                {{1, 100, true}, {2, 200}, {3, 300, true, true}},
                {{300, std::nullopt, 2}}}),
    [](const testing::TestParamInfo<AsmCase>& i) { return std::string(i.param.name); });

}  // namespace
