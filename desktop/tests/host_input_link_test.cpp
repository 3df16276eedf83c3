// The host pipeline's input over real sessions, injected into a private
// Xvfb: what a link that goes quiet, a session that ends and a newer
// pipeline leave on the host's display.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <rc_net/testing.hpp>

#include "host/host_session.hpp"
#include "ql_test/poll.hpp"
#include "ql_test/xvfb.hpp"
#include "ql_test/session_fixture.hpp"
#include "ql_test/support.hpp"
// Last: Xlib defines macros (None, Bool) that clash with the headers above.
#include "ql_test/x_observer.hpp"
#include <X11/keysym.h>

using namespace quorlink_desktop;
using namespace std::chrono_literals;
using rc_net::InputMsg;
using rc_net::test::eventually;

namespace {

class HostInputOverALink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.running());
        obs = std::make_unique<ql_test::Observer>();
        ASSERT_TRUE(obs->ok());
    }
    // A host pipeline on the pair's host side; its viewer side is returned.
    std::shared_ptr<rc_net::Session> host(rc_net::test::Pair& p, std::shared_ptr<host::InputQueue> input = nullptr) {
        spawn_host_pumps_raw(rt.io().get_executor(), gen, height, p.host.session, std::move(p.host.rx),
                             std::move(input));
        return p.viewer.session;
    }
    void send(rc_net::Session& viewer, InputMsg::Value v) {
        ASSERT_TRUE(rt.run(viewer.send_input(InputMsg{std::move(v)})));
    }
    bool held(KeySym sym) { return obs->held(sym); }
    void TearDown() override { gen->fetch_add(1); }  // the pipelines stop before the runtime goes

    ql_test::ScopedEnv synth{"RC_SYNTH_CAPTURE", ""};
    // Input is the matter here, not the picture: a small screen keeps the
    // encoder from crowding a busy machine.
    ql_test::ScopedEnv small{"RC_SYNTH_SIZE", "640x400"};
    ql_test::Xvfb xvfb{{.export_env = true}};
    std::unique_ptr<ql_test::Observer> obs;
    rc_net::test::Runtime rt;
    std::shared_ptr<std::atomic<std::uint64_t>> gen = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint32_t>> height = std::make_shared<std::atomic<std::uint32_t>>(0);
};

}  // namespace

TEST_F(HostInputOverALink, a_link_cut_with_keys_and_a_button_held_leaves_nothing_held_or_repeating) {
    auto pair = rc_net::test::connect_pair(rt);
    auto viewer = host(pair);
    send(*viewer, InputMsg::Key{56, true});  // Shift
    send(*viewer, InputMsg::Key{51, true});  // Backspace: X repeats it while held
    send(*viewer, InputMsg::Mouse{0.5, 0.5, "down", "left"});
    send(*viewer, InputMsg::Mouse{0.6, 0.6, "drag", "left"});
    ASSERT_TRUE(eventually([&] { return held(XK_Shift_L) && held(XK_BackSpace); }, 10s));

    // The viewer vanishes without a goodbye, so the host's session lives on
    // until its silence limit. The held Backspace does not.
    auto cut = std::chrono::steady_clock::now();
    rt.run(rc_net::test::vanish(*viewer));
    ASSERT_TRUE(eventually([&] { return !held(XK_BackSpace); }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - cut, 5s);  // well inside the 12 s silence limit
    EXPECT_FALSE(pair.host.session->is_closed());
    obs->take(0, 100ms);
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(ql_test::presses(obs->take(0, 100ms)), 0u) << "a key still repeats";

    // Once the session is declared dead, the modifier and the button go too.
    ASSERT_TRUE(eventually([&] { return pair.host.session->is_closed(); }, 30s));
    EXPECT_TRUE(eventually([&] { return ql_test::nothing_held(obs->dpy()); }, 5s)) << "a key or a button is still down";
}

TEST_F(HostInputOverALink, typing_stops_with_its_session_and_a_newer_pipeline_types_alone) {
    // 4,000 characters: about 50 s of typing.
    const std::string text(4000, 'x');
    auto first = rc_net::test::connect_pair(rt);
    auto viewer1 = host(first);
    send(*viewer1, InputMsg::Text{text});
    ASSERT_GE(ql_test::presses(obs->take(20, 10s)), 10u);  // presses and releases alternate
    // The session closes (the viewer left, net_stop, a replaced session):
    // what is queued and the rest of the text are dropped.
    (void)rt.run(first.host.session->close());
    // What was already on its way lands; then the display must stay quiet.
    ASSERT_TRUE(eventually([&] { return ql_test::presses(obs->take(0, 100ms)) == 0; }, 10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(ql_test::presses(obs->take(0, 100ms)), 0u) << "typing went on after the session closed";

    // A session that is still up is superseded by a newer pipeline: its
    // typing stops at once and only the newer viewer's input arrives.
    auto second = rc_net::test::connect_pair(rt);
    auto viewer2 = host(second);
    send(*viewer2, InputMsg::Text{text});
    ASSERT_GE(ql_test::presses(obs->take(20, 10s)), 10u);  // presses and releases alternate
    auto third = rc_net::test::connect_pair(rt);
    auto viewer3 = host(third);
    obs->take(0, 100ms);  // what the second typed while the third was set up
    send(*viewer3, InputMsg::Text{"ok"});
    std::vector<KeySym> seen;
    ASSERT_TRUE(eventually([&] {
        auto more = ql_test::pressed_syms(obs->take(0, 0ms));
        seen.insert(seen.end(), more.begin(), more.end());
        return std::find(seen.begin(), seen.end(), KeySym(XK_k)) != seen.end();
    }, 10s)) << "the newer viewer's text did not arrive";
    auto ok_at = std::find(seen.begin(), seen.end(), KeySym(XK_o));
    ASSERT_NE(ok_at, seen.end());
    EXPECT_LE(ok_at - seen.begin(), 2) << "the older pipeline went on typing";
    EXPECT_EQ(std::vector<KeySym>(ok_at, seen.end()), (std::vector<KeySym>{XK_o, XK_k}));
}

TEST_F(HostInputOverALink, a_viewer_flooding_texts_meets_a_bounded_backlog_and_a_held_key_still_lets_go) {
    auto lines = std::make_shared<ql_test::LogLines>();
    auto queue = std::make_shared<host::InputQueue>([lines](std::string_view l) { lines->sink()(l); });
    auto pair = rc_net::test::connect_pair(rt);
    auto viewer = host(pair, queue);
    send(*viewer, InputMsg::Key{56, true});  // Shift
    ASSERT_TRUE(eventually([&] { return held(XK_Shift_L); }, 10s));

    // Far more than X types in the session's life: each text is about 4
    // minutes of typing, and they come as fast as the link carries them.
    constexpr int texts = 300;
    const std::string text(20000, 'x');
    for (int i = 0; i < texts; ++i) send(*viewer, InputMsg::Text{text});
    auto arrived = [&](std::uint64_t n) {
        return eventually([&] {
            auto c = queue->counts();
            return c.accepted + c.merged + c.refused >= n;
        }, 30s);
    };
    ASSERT_TRUE(arrived(1 + texts));
    auto c = queue->counts();
    EXPECT_EQ(c.texts_cut, std::uint64_t{texts});
    EXPECT_LE(c.peak_text_bytes, 16384u);
    EXPECT_LE(c.peak_messages, 512u);
    EXPECT_GE(c.refused, std::uint64_t{texts - 10});
    EXPECT_EQ(lines->count("[host] input backlog full (512 messages or 16384 bytes of text) - viewer keys and text "
                           "refused until it drains"),
              1u);

    // Shift's release is never refused, backlog or not.
    send(*viewer, InputMsg::Key{56, false});
    ASSERT_TRUE(arrived(2 + texts));
    EXPECT_EQ(queue->counts().refused, c.refused);

    // The session ends: what waits is dropped and nothing stays held.
    (void)rt.run(pair.host.session->close());
    EXPECT_TRUE(eventually([&] { return ql_test::nothing_held(obs->dpy()); }, 10s)) << "a key is still down";
    EXPECT_TRUE(eventually([&] { return queue->counts().messages == 0; }, 10s));
}
