// The viewer's input commands: arguments, the no-session case, and the
// messages a real host session receives, in call order.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "app.hpp"
#include "command_call.hpp"
#include "commands.hpp"
#include "ql_test/session_fixture.hpp"

using namespace quorlink_desktop;
using ql_test::call;
using ql_test::Waiting;
using nlohmann::json;
using rc_net::Incoming;
using rc_net::InputMsg;
using namespace std::chrono_literals;

namespace {

std::string invalid(std::string_view key, std::string_view cmd, std::string_view why) {
    return fmt::format("error: invalid args `{}` for command `{}`: {}", key, cmd, why);
}

}  // namespace

TEST(InputCommands, arguments_are_checked_and_without_a_session_nothing_is_sent) {
    rc_net::test::Runtime rt(2);
    AppHandle h{std::make_shared<App>(), &rt.io(), nullptr, nullptr};
    struct Case {
        std::string cmd;
        json args;
        std::string answer;
    };
    const Case cases[] = {
        {"send_key", {{"code", 65535}, {"down", false}}, "null"},
        {"send_mouse", {{"x", 1}, {"y", -0.5}, {"kind", "Nope"}, {"button", ""}}, "null"},
        {"send_scroll", {{"dx", -2147483648LL}, {"dy", 2147483647}}, "null"},
        {"send_text", {{"s", ""}}, "null"},
        {"send_res", {{"p", 4294967295ULL}}, "null"},
        {"send_key", {{"code", 65536}, {"down", true}}, invalid("code", "send_key", "integer 65536 out of range")},
        {"send_key", {{"code", -1}, {"down", true}}, invalid("code", "send_key", "integer -1 out of range")},
        {"send_key", {{"code", 1.5}, {"down", true}},
         invalid("code", "send_key", "type must be integer, but is number")},
        {"send_key", {{"code", 1}, {"down", 1}}, invalid("down", "send_key", "type must be boolean, but is number")},
        {"send_mouse", {{"x", 0.5}, {"kind", 3}, {"button", "left"}},
         invalid("y", "send_mouse", "command send_mouse missing required key y")},
        {"send_mouse", {{"x", "0.5"}, {"y", 0.5}, {"kind", "down"}, {"button", "left"}},
         invalid("x", "send_mouse", "type must be number, but is string")},
        {"send_mouse", {{"x", 0.5}, {"y", 0.5}, {"kind", "down"}, {"button", nullptr}},
         invalid("button", "send_mouse", "type must be string, but is null")},
        {"send_scroll", {{"dx", 0}, {"dy", 2147483648LL}}, invalid("dy", "send_scroll", "integer 2147483648 out of range")},
        {"send_text", json(nullptr), invalid("s", "send_text", "command send_text missing required key s")},
        {"send_res", {{"p", -720}}, invalid("p", "send_res", "integer -720 out of range")},
    };
    for (const auto& c : cases) EXPECT_EQ(call(h, c.cmd, c.args)->get(), c.answer) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(h.state->session.get(), nullptr);
}

class InputCommandsLive : public ::testing::Test {
protected:
    rc_net::test::Runtime rt;
    rc_net::test::Pair pair = rc_net::test::connect_pair(rt);
    AppHandle h{std::make_shared<App>(), &rt.io(), nullptr, nullptr};
    void SetUp() override { h.state->session.set(pair.viewer.session); }
    std::optional<InputMsg> next_input() {
        auto in = rc_net::test::next_of<Incoming::Input>(pair.host.rx);
        if (!in) return std::nullopt;
        return in->msg;
    }
};

TEST_F(InputCommandsLive, each_command_sends_its_message_to_the_host) {
    struct Case {
        std::string cmd;
        json args;
        InputMsg msg;
    };
    const Case cases[] = {
        {"send_key", {{"code", 55}, {"down", true}}, InputMsg::Key{55, true}},
        {"send_key", {{"code", 65535}, {"down", false}}, InputMsg::Key{65535, false}},
        {"send_mouse", {{"x", 0.25}, {"y", 1.5}, {"kind", "drag"}, {"button", "right"}},
         InputMsg::Mouse{0.25, 1.5, "drag", "right"}},
        {"send_mouse", {{"x", 1}, {"y", -2}, {"kind", "Down"}, {"button", ""}}, InputMsg::Mouse{1, -2, "Down", ""}},
        {"send_scroll", {{"dx", -2147483648LL}, {"dy", 3}}, InputMsg::Scroll{-2147483647 - 1, 3}},
        {"send_text", {{"s", "h\u00e9 \u2603 \"q\"\n"}}, InputMsg::Text{"h\u00e9 \u2603 \"q\"\n"}},
        {"send_res", {{"p", 1080}}, InputMsg::SetRes{1080}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(h, c.cmd, c.args)->get(), "null") << c.cmd;
        auto got = next_input();
        ASSERT_TRUE(got) << c.cmd << ": nothing arrived";
        EXPECT_EQ(*got, c.msg) << c.cmd << " " << c.args.dump();
    }
}

TEST_F(InputCommandsLive, a_burst_of_clicks_arrives_in_call_order) {
    constexpr int n = 200;
    std::vector<std::shared_ptr<Waiting>> replies;
    for (int i = 0; i < n; ++i)
        replies.push_back(call(h, "send_mouse",
                               {{"x", i / 1000.0}, {"y", 0.5}, {"kind", i % 2 ? "up" : "down"}, {"button", "left"}}));
    for (int i = 0; i < n; ++i) {
        auto got = next_input();
        ASSERT_TRUE(got) << "message " << i << " did not arrive";
        EXPECT_EQ(*got, (InputMsg::Mouse{i / 1000.0, 0.5, i % 2 ? "up" : "down", "left"})) << "message " << i;
    }
    for (auto& r : replies) EXPECT_EQ(r->get(), "null");
}

TEST_F(InputCommandsLive, a_failed_send_answers_the_sessions_error) {
    rt.run(pair.viewer.session->close());
    auto direct = rt.run(pair.viewer.session->send_input(InputMsg::Key{1, true}));
    ASSERT_FALSE(direct) << "a closed session still sends";
    EXPECT_EQ(call(h, "send_key", {{"code", 1}, {"down", true}})->get(), "error: " + direct.error().message);
}
