#include <gtest/gtest.h>

#include "options.hpp"
#include "support.hpp"

using quorlink_desktop::parse_options;
using Assignments = std::vector<std::pair<std::string, std::string>>;

TEST(Options, arguments_become_environment_assignments) {
    struct Case {
        std::vector<std::string> args;
        Assignments expected;
    };
    const Case cases[] = {
        {{"--diag"}, {{"RC_DIAG", "1"}}},
        {{"--force-relay"}, {{"RC_FORCE_RELAY", "1"}}},
        {{"--synth", "bars"}, {{"RC_SYNTH_CAPTURE", "bars"}}},
        {{"--cpu-used", "8", "--idle-refine", "0", "--screen-content", "1", "--playout-delay", "0,100"},
         {{"RC_CPU_USED", "8"}, {"RC_IDLE_REFINE", "0"}, {"RC_SCREEN_CONTENT", "1"}, {"RC_PLAYOUT_DELAY", "0,100"}}},
        {{"--autoview", "ABC123", "--log-file", "/tmp/x.log"}, {{"RC_AUTOVIEW", "ABC123"}, {"RC_LOG_FILE", "/tmp/x.log"}}},
        // given twice: both assignments, the last one wins when applied
        {{"--max-q", "40", "--max-q", "52"}, {{"RC_MAX_Q", "40"}, {"RC_MAX_Q", "52"}}},
        // a valued option last has no value: nothing
        {{"--log-file"}, {}},
        // the value is the next argument whatever it looks like
        {{"--autohost", "--diag"}, {{"RC_AUTOHOST", "--diag"}}},
        // only exact, case-sensitive whole arguments count
        {{"--diag=1", "--DIAG", "-diag", "diag", "--diag "}, {}},
        {{"unknown", "--synth", "x", "--force-relay"}, {{"RC_SYNTH_CAPTURE", "x"}, {"RC_FORCE_RELAY", "1"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_options(c.args), c.expected) << "args[0]=" << (c.args.empty() ? "" : c.args[0]);
    }
}

TEST(Options, apply_replaces_inherited_values_and_last_wins) {
    ql_test::ScopedEnv max_q("RC_MAX_Q", "7");
    ql_test::ScopedEnv diag("RC_DIAG", std::nullopt);
    const char* argv[] = {"quorlink", "--max-q", "40", "--max-q", "52", "--autohost", "--diag"};
    ql_test::ScopedEnv autohost("RC_AUTOHOST", std::nullopt);
    quorlink_desktop::apply_options(7, const_cast<char**>(argv));
    EXPECT_STREQ(std::getenv("RC_MAX_Q"), "52");
    EXPECT_STREQ(std::getenv("RC_AUTOHOST"), "--diag");
    EXPECT_EQ(std::getenv("RC_DIAG"), nullptr);
}
