#include "rc_net/datachannel.hpp"

#include <malloc.h>

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps its own books; g++ ships no header for them.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "rc_net/incoming.hpp"

namespace {

using rc_net::ChunkHeader;
using rc_net::DcInbox;
using rc_net::Incoming;
using rc_net::Reasm;
using Bytes = std::vector<std::uint8_t>;

Bytes chunk(std::uint32_t id, std::uint16_t idx, std::uint16_t count, Bytes payload) {
    return rc_net::make_chunk(ChunkHeader{id, idx, count}, payload);
}

TEST(ChunkHeader, is_little_endian_and_needs_eight_bytes) {
    const Bytes raw{0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07, 0xAA};
    auto h = rc_net::parse_chunk_header(raw);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, (ChunkHeader{0x01020304, 0x0506, 0x0708}));
    EXPECT_EQ(rc_net::make_chunk(*h, Bytes{0xAA}), raw);
    EXPECT_FALSE(rc_net::parse_chunk_header(Bytes(7, 0)));
}

// Each row: chunks pushed in order; the blobs expected out, in order.
struct ReasmCase {
    const char* name;
    std::vector<Bytes> chunks;
    std::vector<Bytes> blobs;
    std::uint64_t bad_headers = 0;
    std::uint64_t abandoned = 0;
};

class Reassembly : public testing::TestWithParam<ReasmCase> {};

TEST_P(Reassembly, delivers_whole_messages_only) {
    const auto& c = GetParam();
    Reasm r;
    std::vector<Bytes> got;
    for (const auto& ch : c.chunks)
        if (auto b = r.push_message(ch)) got.push_back(*b);
    EXPECT_EQ(got, c.blobs);
    EXPECT_EQ(r.counters().bad_headers, c.bad_headers);
    EXPECT_EQ(r.counters().abandoned, c.abandoned);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Reassembly,
    testing::Values(
        ReasmCase{"in_order", {chunk(1, 0, 3, {1, 2}), chunk(1, 1, 3, {3}), chunk(1, 2, 3, {4, 5})},
                  {{1, 2, 3, 4, 5}}},
        ReasmCase{"out_of_order", {chunk(1, 2, 3, {5}), chunk(1, 0, 3, {1}), chunk(1, 1, 3, {3})}, {{1, 3, 5}}},
        ReasmCase{"empty_single_chunk", {chunk(9, 0, 1, {})}, {{}}},
        ReasmCase{"duplicate_replaces_and_does_not_complete",
                  {chunk(1, 0, 2, {1}), chunk(1, 0, 2, {7}), chunk(1, 1, 2, {8})},
                  {{7, 8}}},
        ReasmCase{"new_id_abandons_incomplete",
                  {chunk(1, 0, 2, {1}), chunk(2, 0, 2, {2}), chunk(1, 1, 2, {9}), chunk(2, 1, 2, {3})},
                  {},  // chunk 1/1 starts id 1 again, abandoning id 2; nothing completes
                  0, 3},
        ReasmCase{"new_id_then_completes", {chunk(1, 0, 2, {1}), chunk(2, 1, 2, {4}), chunk(2, 0, 2, {3})},
                  {{3, 4}}, 0, 1},
        ReasmCase{"later_count_ignored_for_same_id", {chunk(1, 0, 2, {1}), chunk(1, 1, 5, {2})}, {{1, 2}}},
        ReasmCase{"same_chunk_again_delivers_again", {chunk(3, 0, 1, {6}), chunk(3, 0, 1, {6})}, {{6}, {6}}},
        ReasmCase{"completion_keeps_count_for_same_id",
                  {chunk(3, 0, 2, {1}), chunk(3, 1, 2, {2}), chunk(3, 1, 9, {4}), chunk(3, 0, 9, {3})},
                  {{1, 2}, {3, 4}}},
        ReasmCase{"index_beyond_count_dropped_without_poisoning",
                  {chunk(1, 0, 2, {1}), chunk(1, 5, 2, {0}), chunk(1, 1, 2, {2})}, {{1, 2}}, 1},
        ReasmCase{"count_zero_dropped_and_keeps_message",
                  {chunk(1, 0, 2, {1}), chunk(4, 0, 0, {0}), chunk(1, 1, 2, {2})}, {{1, 2}}, 1},
        ReasmCase{"short_messages_ignored", {Bytes(7, 1), Bytes{}, chunk(1, 0, 1, {5})}, {{5}}}),
    [](const testing::TestParamInfo<ReasmCase>& i) { return std::string(i.param.name); });

TEST(Reassembly, counts_short_messages) {
    Reasm r;
    EXPECT_FALSE(r.push_message(Bytes(7, 0)));
    EXPECT_EQ(r.counters().short_messages, 1u);
}

TEST(Reassembly, oversized_message_is_abandoned_and_memory_freed) {
    Reasm r;
    const Bytes big(4u << 20, 0xAB);
    const std::size_t fit = Reasm::max_message_bytes / Reasm::chunk_cost(big.size());
    for (std::uint16_t i = 0; i < fit; ++i) EXPECT_FALSE(r.push(ChunkHeader{1, i, 60000}, big));
    EXPECT_FALSE(r.push(ChunkHeader{1, static_cast<std::uint16_t>(fit), 60000}, big));
    EXPECT_EQ(r.counters().abandoned, 1u);
    // A following small message still works.
    auto b = r.push(ChunkHeader{2, 0, 1}, Bytes{1});
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, Bytes{1});
}

TEST(Reassembly, channels_of_one_session_share_one_bound) {
    // A peer that opens many channels, each holding most of a message.
    auto budget = std::make_shared<rc_net::ReasmBudget>(10u << 20);
    const Bytes part(3u << 20, 0xCD);
    std::vector<std::unique_ptr<DcInbox>> channels;
    std::uint64_t abandoned = 0;
    for (std::uint32_t i = 0; i < 8; ++i) {
        channels.push_back(std::make_unique<DcInbox>(budget));
        EXPECT_FALSE(channels.back()->on_binary(chunk(i, 0, 2, part)));
        EXPECT_LE(budget->held(), 10u << 20);
        abandoned += channels.back()->reasm_counters().abandoned;
    }
    const std::size_t one = Reasm::chunk_cost(part.size());
    EXPECT_EQ(budget->held(), 3 * one);  // three held, five given up
    EXPECT_EQ(abandoned, 5u);
    // A message that completes gives its share back, and so does a channel that goes.
    auto whole = channels[0]->on_binary(chunk(0, 1, 2, Bytes{1}));
    ASSERT_TRUE(whole);
    EXPECT_EQ(budget->held(), 2 * one);
    channels.erase(channels.begin() + 1, channels.begin() + 3);
    EXPECT_EQ(budget->held(), 0u);
    // Room again for a channel that was refused.
    EXPECT_FALSE(channels.back()->on_binary(chunk(9, 0, 2, part)));
    EXPECT_EQ(budget->held(), one);
}

std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

TEST(Reassembly, empty_and_tiny_chunks_on_many_channels_stay_within_the_session_bound) {
    // What the chunks really take on the heap, not only their payloads, stays
    // within the session's bound, and what is given up is counted.
    constexpr std::size_t limit = 1u << 20;
    for (const std::size_t payload : {0u, 1u}) {
        SCOPED_TRACE(payload);
        auto budget = std::make_shared<rc_net::ReasmBudget>(limit);
        std::vector<std::unique_ptr<DcInbox>> channels;
        channels.reserve(32);
        const std::size_t before = heap_in_use();
        std::size_t most = 0;
        const Bytes bytes(payload, 0x5A);
        for (std::uint32_t c = 0; c < 32; ++c) {
            channels.push_back(std::make_unique<DcInbox>(budget));
            // One message that never completes, every index but the last.
            for (std::uint16_t i = 0; i < 0xFFFE; ++i) EXPECT_FALSE(channels.back()->on_binary(chunk(c, i, 0xFFFF, bytes)));
            most = std::max(most, heap_in_use() - before);
        }
        EXPECT_LE(budget->held(), limit);
        EXPECT_GT(budget->held(), limit / 2) << "the chunks held are not charged";
        // The channels' own records are outside the bound: a few hundred bytes each.
        EXPECT_LE(most, limit + 32 * 1024) << "the heap grew past the session's bound";
        std::uint64_t abandoned = 0;
        for (auto& ch : channels) abandoned += ch->reasm_counters().abandoned;
        EXPECT_GE(abandoned, 31u) << "messages given up at the bound are counted";
        channels.clear();
        EXPECT_EQ(budget->held(), 0u);
    }
}

TEST(DcInbox, text_becomes_input_and_other_text_is_discarded) {
    DcInbox in;
    auto v = in.on_text(R"({"t":"k","code":30,"down":true})");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, Incoming(Incoming::Input{rc_net::InputMsg::Key{30, true}}));
    EXPECT_FALSE(in.on_text(R"({"t":"hb"})"));
    EXPECT_FALSE(in.on_text("not json"));
    EXPECT_EQ(in.refused_texts(), 2u);
}

TEST(DcInbox, binary_chunks_become_one_blob) {
    DcInbox in;
    EXPECT_FALSE(in.on_binary(chunk(5, 1, 2, {2})));
    auto v = in.on_binary(chunk(5, 0, 2, {1}));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, Incoming(Incoming::Blob{{1, 2}}));
}

}  // namespace
