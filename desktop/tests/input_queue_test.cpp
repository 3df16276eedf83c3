// The bounded queue toward the host's input thread: what it keeps, merges
// and refuses when a viewer sends faster than X types. No display.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/input_inject.hpp"
#include "host/input_queue.hpp"
#include "input_messages.hpp"

using namespace quorlink_desktop;
using namespace std::chrono_literals;
using rc_net::SendOutcome;

namespace {

const std::string backlog_line =
    "[host] input backlog full (512 messages or 16384 bytes of text) - viewer keys and text refused until it drains";

struct QueueRig {
    std::vector<std::string> lines;
    std::shared_ptr<host::InputQueue> q =
        std::make_shared<host::InputQueue>([this](std::string_view l) { lines.emplace_back(l); });

    SendOutcome push(InputMessage m) { return q->push(std::move(m)); }
    void fill(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(push(ScrollInput{0, 1}), SendOutcome::sent);
    }
    std::vector<InputMessage> drain() {
        std::vector<InputMessage> out;
        while (auto m = q->pop_for(0ms)) out.push_back(std::move(*m));
        return out;
    }
    std::size_t backlog_lines() const { return std::count(lines.begin(), lines.end(), backlog_line); }
};

// A key, a left click and a right click: each a press with a release.
struct PressKind {
    const char* name;
    InputMessage down, up;
};
const PressKind press_kinds[] = {
    {"key", KeyInput{0, true}, KeyInput{0, false}},
    {"left button", MouseInput{0.5, 0.5, "down", "left"}, MouseInput{0.5, 0.5, "up", "left"}},
    {"right button", MouseInput{0.5, 0.5, "down", "right"}, MouseInput{0.5, 0.5, "up", "right"}},
};

}  // namespace

TEST(InputQueue, holds_at_most_512_messages_and_logs_the_first_refusal_only) {
    QueueRig rig;
    rig.fill(512);
    EXPECT_EQ(rig.push(ScrollInput{0, 1}), SendOutcome::full);
    EXPECT_EQ(rig.push(TextInput{"a"}), SendOutcome::full);
    EXPECT_EQ(rig.backlog_lines(), 1u);
    ASSERT_TRUE(rig.q->pop_for(0ms));
    EXPECT_EQ(rig.push(TextInput{"a"}), SendOutcome::sent);  // room again
    EXPECT_EQ(rig.push(ScrollInput{0, 1}), SendOutcome::full);
    EXPECT_EQ(rig.backlog_lines(), 1u);  // once per queue, that is per session
    auto c = rig.q->counts();
    EXPECT_EQ(c.messages, 512u);
    EXPECT_EQ(c.peak_messages, 512u);
    EXPECT_EQ(c.refused, 3u);
}

TEST(InputQueue, holds_at_most_16_KiB_of_text_but_one_text_always_passes_an_empty_queue) {
    QueueRig rig;
    const std::string chunk(4000, 'x');
    for (int i = 0; i < 4; ++i) ASSERT_EQ(rig.push(TextInput{chunk}), SendOutcome::sent) << i;
    EXPECT_EQ(rig.push(TextInput{chunk}), SendOutcome::full);
    EXPECT_EQ(rig.push(TextInput{std::string(384, 'y')}), SendOutcome::sent);  // exactly 16384
    EXPECT_EQ(rig.push(TextInput{"z"}), SendOutcome::full);
    EXPECT_EQ(rig.push(ScrollInput{0, 1}), SendOutcome::sent);  // text bytes bound texts only
    EXPECT_EQ(rig.q->counts().text_bytes, 16384u);
    rig.drain();
    EXPECT_EQ(rig.q->counts().text_bytes, 0u);
    // 4096 characters of four bytes each: the most one message types.
    std::string wide;
    for (int i = 0; i < 4096; ++i) wide += "\xF0\x9F\x98\x80";
    EXPECT_EQ(rig.push(TextInput{wide}), SendOutcome::sent);
    EXPECT_EQ(rig.q->counts().text_bytes, 16384u);
}

TEST(InputQueue, a_motion_right_behind_one_of_its_kind_moves_it_to_the_newest_position) {
    QueueRig rig;
    for (int i = 1; i <= 1000; ++i) ASSERT_EQ(rig.push(MouseInput{i / 1000.0, 0.5, "move", "left"}), SendOutcome::sent);
    rig.push(MouseInput{0.1, 0.1, "down", "left"});
    rig.push(MouseInput{0.2, 0.2, "drag", "left"});
    rig.push(MouseInput{0.3, 0.3, "drag", "left"});
    rig.push(MouseInput{0.4, 0.4, "move", "left"});  // another kind: not merged into the drag
    rig.push(MouseInput{0.3, 0.3, "up", "left"});
    auto got = rig.drain();
    ASSERT_EQ(got.size(), 5u);
    auto& first = std::get<MouseInput>(got[0]);
    EXPECT_EQ(first.kind, "move");
    EXPECT_DOUBLE_EQ(first.x, 1.0);
    EXPECT_EQ(std::get<MouseInput>(got[1]).kind, "down");
    EXPECT_DOUBLE_EQ(std::get<MouseInput>(got[2]).x, 0.3);
    EXPECT_EQ(std::get<MouseInput>(got[3]).kind, "move");
    EXPECT_EQ(std::get<MouseInput>(got[4]).kind, "up");
    EXPECT_EQ(rig.q->counts().merged, 1000u);
    // A full queue merges still: the pointer keeps up.
    rig.fill(511);
    ASSERT_EQ(rig.push(MouseInput{0.1, 0.1, "move", "left"}), SendOutcome::sent);
    EXPECT_EQ(rig.push(MouseInput{0.9, 0.9, "move", "left"}), SendOutcome::sent);
    EXPECT_EQ(rig.push(MouseInput{0.2, 0.2, "drag", "left"}), SendOutcome::full);
    got = rig.drain();
    ASSERT_EQ(got.size(), 512u);
    EXPECT_DOUBLE_EQ(std::get<MouseInput>(got.back()).x, 0.9);
}

TEST(InputQueue, a_press_is_taken_whole_or_not_at_all) {
    for (const auto& kind : press_kinds) {
        SCOPED_TRACE(kind.name);
        {
            // A down refused refuses its up, even once there is room again.
            QueueRig rig;
            rig.fill(512);
            EXPECT_EQ(rig.push(kind.down), SendOutcome::full);
            rig.drain();
            EXPECT_EQ(rig.push(kind.up), SendOutcome::full);
            EXPECT_TRUE(rig.drain().empty());
            // The next press is a press of its own.
            EXPECT_EQ(rig.push(kind.down), SendOutcome::sent);
            EXPECT_EQ(rig.push(kind.up), SendOutcome::sent);
        }
        {
            // An up whose down was taken passes a full queue, even when the
            // repeats of the held down were refused.
            QueueRig rig;
            rig.fill(511);
            EXPECT_EQ(rig.push(kind.down), SendOutcome::sent);
            EXPECT_EQ(rig.push(kind.down), SendOutcome::full);
            EXPECT_EQ(rig.push(kind.up), SendOutcome::sent);
            EXPECT_EQ(rig.q->counts().messages, 513u);
            auto got = rig.drain();
            ASSERT_EQ(got.size(), 513u);
            EXPECT_EQ(got[511].index(), kind.down.index());
            EXPECT_EQ(got[512].index(), kind.up.index());
            // The release done, a later stray up is an ordinary message.
            rig.fill(512);
            EXPECT_EQ(rig.push(kind.up), SendOutcome::full);
        }
    }
}

TEST(InputQueue, a_key_refused_leaves_the_other_keys_alone) {
    QueueRig rig;
    rig.fill(510);
    ASSERT_EQ(rig.push(KeyInput{56, true}), SendOutcome::sent);  // Shift held
    ASSERT_EQ(rig.push(KeyInput{0, true}), SendOutcome::sent);   // full now
    EXPECT_EQ(rig.push(KeyInput{11, true}), SendOutcome::full);
    EXPECT_EQ(rig.push(KeyInput{0, false}), SendOutcome::sent);
    EXPECT_EQ(rig.push(KeyInput{11, false}), SendOutcome::full);
    EXPECT_EQ(rig.push(KeyInput{56, false}), SendOutcome::sent);
    auto got = rig.drain();
    ASSERT_EQ(got.size(), 514u);
    auto key = [&](std::size_t i) { return std::get<KeyInput>(got[i]); };
    EXPECT_EQ(key(512).code, 0);
    EXPECT_FALSE(key(512).down);
    EXPECT_EQ(key(513).code, 56);
    EXPECT_FALSE(key(513).down);
}

TEST(InputQueue, a_long_text_is_cut_as_it_enters_to_what_typing_it_would_type) {
    QueueRig rig;
    ASSERT_EQ(rig.push(TextInput{std::string(60000, 'x')}), SendOutcome::sent);
    EXPECT_EQ(rig.q->counts().text_bytes, host::max_text_chars);
    ASSERT_EQ(rig.lines.size(), 1u);
    EXPECT_EQ(rig.lines[0], "[host] viewer text cut to its first 4096 characters (55904 more dropped)");
    for (int i = 2; i <= 200; ++i) {
        ASSERT_EQ(rig.push(TextInput{std::string(5000, 'x')}), SendOutcome::sent);
        rig.drain();
    }
    // Logged for the 1st cut and every 100th.
    EXPECT_EQ(rig.lines.size(), 3u);
    EXPECT_EQ(rig.q->counts().texts_cut, 200u);
}

TEST(InputQueue, the_cut_keeps_exactly_the_characters_typed) {
    const std::string x4095(4095, 'x');
    const std::string x4096(4096, 'x');
    const std::string encoded_halves = "\xED\xA0\xBD\xED\xB8\x80";  // one character, six bytes
    struct Row {
        const char* name;
        std::string text;
        std::size_t dropped;
    };
    const Row rows[] = {
        {"short", "abc", 0},
        {"exactly the limit", x4096, 0},
        {"one over", x4096 + "y", 1},
        {"CR LF across the limit", x4095 + "\r\n" + "yz", 2},
        {"CR CR LF across the limit", x4095 + "\r\r\n", 1},
        {"CR as the last kept", x4095 + "\r" + "y", 1},
        {"encoded halves at the limit", x4095 + encoded_halves + "y", 1},
        {"undecodable bytes past the limit", x4096 + "\xFF\xFE", 0},
        {"undecodable bytes then a character", x4096 + "\xFF" + "y", 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto cut = host::typed_cut(r.text);
        EXPECT_EQ(cut.dropped, r.dropped);
        std::size_t dropped = 0;
        auto whole = host::typed_text(r.text, &dropped);
        EXPECT_EQ(dropped, r.dropped);
        ASSERT_LE(cut.bytes, r.text.size());
        EXPECT_EQ(host::typed_text(r.text.substr(0, cut.bytes)), whole);
    }
}

TEST(InputQueue, ends_like_a_channel) {
    {
        // The sender gone: what is queued still arrives, then the end.
        auto [tx, rx] = host::make_input_channel();
        ASSERT_EQ(tx.try_send(KeyInput{0, true}), SendOutcome::sent);
        auto copy = tx;
        tx = {};
        EXPECT_FALSE(rx.ended());  // a copy still sends
        copy.reset();
        EXPECT_FALSE(rx.ended());
        EXPECT_TRUE(rx.recv_blocking_for(1s));
        EXPECT_FALSE(rx.recv_blocking_for(1s));
        EXPECT_TRUE(rx.ended());
    }
    {
        // The receiver gone: every send reports closed.
        auto [tx, rx] = host::make_input_channel();
        ASSERT_EQ(tx.try_send(TextInput{"queued"}), SendOutcome::sent);
        rx.close();
        EXPECT_EQ(tx.try_send(KeyInput{0, false}), SendOutcome::closed);
        EXPECT_EQ(host::InputSender{}.try_send(KeyInput{0, false}), SendOutcome::closed);
    }
}
