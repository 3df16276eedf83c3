#include "rc_net/datachannel.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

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

TEST(ChunkHeader, IsLittleEndianAndNeedsEightBytes) {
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

TEST_P(Reassembly, DeliversWholeMessagesOnly) {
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

TEST(Reassembly, CountsShortMessages) {
    Reasm r;
    EXPECT_FALSE(r.push_message(Bytes(7, 0)));
    EXPECT_EQ(r.counters().short_messages, 1u);
}

TEST(Reassembly, OversizedMessageIsAbandonedAndMemoryFreed) {
    Reasm r;
    const Bytes big(4u << 20, 0xAB);
    const std::size_t fit = Reasm::max_message_bytes / big.size();
    for (std::uint16_t i = 0; i < fit; ++i) EXPECT_FALSE(r.push(ChunkHeader{1, i, 60000}, big));
    EXPECT_FALSE(r.push(ChunkHeader{1, static_cast<std::uint16_t>(fit), 60000}, big));
    EXPECT_EQ(r.counters().abandoned, 1u);
    // A following small message still works.
    auto b = r.push(ChunkHeader{2, 0, 1}, Bytes{1});
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, Bytes{1});
}

TEST(DcInbox, TextBecomesInputAndOtherTextIsDiscarded) {
    DcInbox in;
    auto v = in.on_text(R"({"t":"k","code":30,"down":true})");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, Incoming(Incoming::Input{rc_net::InputMsg::Key{30, true}}));
    EXPECT_FALSE(in.on_text(R"({"t":"hb"})"));
    EXPECT_FALSE(in.on_text("not json"));
    EXPECT_EQ(in.refused_texts(), 2u);
}

TEST(DcInbox, BinaryChunksBecomeOneBlob) {
    DcInbox in;
    EXPECT_FALSE(in.on_binary(chunk(5, 1, 2, {2})));
    auto v = in.on_binary(chunk(5, 0, 2, {1}));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, Incoming(Incoming::Blob{{1, 2}}));
}

// --- the incoming channel ---

TEST(IncomingChannel, TrySendReportsFullAtCapacityAndClosedWithoutReceiver) {
    boost::asio::io_context io;
    auto [tx, rx] = rc_net::make_incoming(io.get_executor());
    for (std::size_t i = 0; i < rc_net::incoming_capacity; ++i)
        ASSERT_EQ(tx.try_send(Incoming::Blob{}), rc_net::SendOutcome::sent) << i;
    EXPECT_EQ(tx.try_send(Incoming::Blob{}), rc_net::SendOutcome::full);
    Incoming kept = Incoming::Frame{{1, 2, 3}};
    EXPECT_EQ(tx.try_send(kept), rc_net::SendOutcome::full);
    EXPECT_EQ(kept, Incoming(Incoming::Frame{{1, 2, 3}}));  // still the caller's
    ASSERT_TRUE(rx.try_receive());
    EXPECT_EQ(tx.try_send(Incoming::Blob{}), rc_net::SendOutcome::sent);
    rx.close();
    EXPECT_EQ(tx.try_send(Incoming::Blob{}), rc_net::SendOutcome::closed);
    EXPECT_TRUE(tx.receiver_gone());
}

TEST(IncomingChannel, QueuedValuesOutliveTheSendersThenTheStreamEnds) {
    boost::asio::io_context io;
    auto pair = rc_net::make_incoming(io.get_executor());
    auto rx = std::move(pair.rx);
    {
        auto tx = std::move(pair.tx);
        auto copy = tx;
        // Fill the queue so the end marker finds no room.
        for (std::size_t i = 0; i < rc_net::incoming_capacity; ++i)
            ASSERT_EQ(copy.try_send(Incoming::Frame{{static_cast<std::uint8_t>(i)}}), rc_net::SendOutcome::sent);
    }
    std::vector<Incoming> got;
    bool ended = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            while (auto v = co_await rx.receive()) got.push_back(std::move(*v));
            ended = true;
        },
        boost::asio::detached);
    io.run();
    EXPECT_TRUE(ended);
    ASSERT_EQ(got.size(), rc_net::incoming_capacity);
    EXPECT_EQ(got.back(), Incoming(Incoming::Frame{{255}}));
}

TEST(IncomingChannel, WaitingReceiverWakesAtEndOfStream) {
    boost::asio::io_context io;
    auto pair = rc_net::make_incoming(io.get_executor());
    auto rx = std::move(pair.rx);
    std::optional<rc_net::IncomingSender> tx(std::move(pair.tx));
    int received = 0;
    bool ended = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            while (co_await rx.receive()) ++received;
            ended = true;
        },
        boost::asio::detached);
    io.run_one();  // the receiver now waits
    tx->try_send(Incoming::Blob{{1}});
    tx.reset();
    io.restart();
    io.run();
    EXPECT_EQ(received, 1);
    EXPECT_TRUE(ended);
}

TEST(IncomingChannel, SenderWaitingForRoomSeesClosedWhenReceiverGoes) {
    boost::asio::io_context io;
    auto pair = rc_net::make_incoming(io.get_executor());
    auto tx = pair.tx;
    for (std::size_t i = 0; i < rc_net::incoming_capacity; ++i) tx.try_send(Incoming::Blob{});
    std::optional<rc_net::SendOutcome> outcome;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { outcome = co_await tx.send(Incoming::Blob{}); },
        boost::asio::detached);
    io.poll();
    EXPECT_FALSE(outcome);  // waiting for room
    { auto gone = std::move(pair.rx); }
    io.restart();
    io.run();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, rc_net::SendOutcome::closed);
    // A send that starts after the receiver went completes at once.
    outcome.reset();
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { outcome = co_await tx.send(Incoming::Blob{}); },
        boost::asio::detached);
    io.restart();
    io.run();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, rc_net::SendOutcome::closed);
}

TEST(IncomingChannel, SendFromAnotherThreadReachesReceiver) {
    boost::asio::io_context io;
    auto pair = rc_net::make_incoming(io.get_executor());
    auto rx = std::move(pair.rx);
    std::vector<int> got;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            while (auto v = co_await rx.receive()) got.push_back(v->get_if<Incoming::Frame>()->bytes[0]);
        },
        boost::asio::detached);
    std::thread producer([tx = std::move(pair.tx)]() mutable {
        for (int i = 0; i < 1000; ++i)
            while (tx.try_send(Incoming::Frame{{static_cast<std::uint8_t>(i)}}) == rc_net::SendOutcome::full)
                std::this_thread::yield();
    });
    io.run();
    producer.join();
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i & 0xFF);
}

}  // namespace
