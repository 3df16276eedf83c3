#include <gtest/gtest.h>

#include "options.hpp"
#include "ql_test/support.hpp"

using quorlink_desktop::CommandLine;
using quorlink_desktop::parse_options;
using Assignments = std::vector<std::pair<std::string, std::string>>;

TEST(Options, arguments_become_environment_assignments) {
    struct Case {
        std::vector<std::string> args;
        Assignments expected;
    };
    const Case cases[] = {
        {{}, {}},
        {{"--diag"}, {{"RC_DIAG", "1"}}},
        {{"--force-relay"}, {{"RC_FORCE_RELAY", "1"}}},
        {{"--synth", "bars"}, {{"RC_SYNTH_CAPTURE", "bars"}}},
        {{"--cpu-used", "8", "--idle-refine", "0", "--screen-content", "1", "--playout-delay", "0,100"},
         {{"RC_CPU_USED", "8"}, {"RC_IDLE_REFINE", "0"}, {"RC_SCREEN_CONTENT", "1"}, {"RC_PLAYOUT_DELAY", "0,100"}}},
        {{"--autoview", "ABC123", "--log-file", "/tmp/x.log"}, {{"RC_AUTOVIEW", "ABC123"}, {"RC_LOG_FILE", "/tmp/x.log"}}},
        // given twice: both assignments, the last one wins when applied
        {{"--max-q", "40", "--max-q", "52"}, {{"RC_MAX_Q", "40"}, {"RC_MAX_Q", "52"}}},
        // the value is the next argument whatever it looks like
        {{"--autohost", "--diag"}, {{"RC_AUTOHOST", "--diag"}}},
        {{"--autohost", "--help"}, {{"RC_AUTOHOST", "--help"}}},
        {{"--log-file", "--bogus", "--diag"}, {{"RC_LOG_FILE", "--bogus"}, {"RC_DIAG", "1"}}},
    };
    for (const auto& c : cases) {
        auto r = parse_options(c.args);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->action, CommandLine::Action::run);
        EXPECT_EQ(r->assignments, c.expected) << "args[0]=" << (c.args.empty() ? "" : c.args[0]);
    }
}

TEST(Options, help_and_version_end_the_reading_and_anything_unknown_is_refused_by_name) {
    struct Case {
        std::vector<std::string> args;
        std::optional<CommandLine::Action> action;  // none: refused
        std::string error;
    };
    const Case cases[] = {
        {{"--help"}, CommandLine::Action::help, ""},
        {{"-h"}, CommandLine::Action::help, ""},
        {{"--version"}, CommandLine::Action::version, ""},
        {{"--diag", "--version", "--bogus"}, CommandLine::Action::version, ""},
        {{"--bogus", "--help"}, std::nullopt, "unknown option '--bogus'"},
        // only exact, case-sensitive whole arguments count
        {{"--diag=1"}, std::nullopt, "unknown option '--diag=1'"},
        {{"--DIAG"}, std::nullopt, "unknown option '--DIAG'"},
        {{"-diag"}, std::nullopt, "unknown option '-diag'"},
        {{"--diag "}, std::nullopt, "unknown option '--diag '"},
        {{"--synth", "x", "unknown"}, std::nullopt, "unexpected argument 'unknown'"},
        // a valued option last has no value
        {{"--diag", "--log-file"}, std::nullopt, "option '--log-file' needs a value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto r = parse_options(c.args);
        if (c.action) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->action, *c.action);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    // Every option is in the usage, with the variable it sets.
    auto usage = quorlink_desktop::usage_text();
    for (auto name : {"(RC_DIAG)", "--force-relay", "--synth VALUE", "--max-q", "--cpu-used", "--idle-refine",
                      "--screen-content", "--playout-delay", "--autohost CODE", "--autoview CODE", "--log-file PATH",
                      "RC_PLAYOUT_DELAY", "--help", "--version"})
        EXPECT_NE(usage.find(name), std::string::npos) << name << " missing from\n" << usage;
}

TEST(Options, apply_replaces_inherited_values_and_last_wins) {
    ql_test::ScopedEnv max_q("RC_MAX_Q", "7");
    ql_test::ScopedEnv diag("RC_DIAG", std::nullopt);
    const char* argv[] = {"quorlink", "--max-q", "40", "--max-q", "52", "--autohost", "--diag"};
    ql_test::ScopedEnv autohost("RC_AUTOHOST", std::nullopt);
    EXPECT_EQ(quorlink_desktop::apply_options(7, const_cast<char**>(argv)), std::nullopt);
    EXPECT_STREQ(std::getenv("RC_MAX_Q"), "52");
    EXPECT_STREQ(std::getenv("RC_AUTOHOST"), "--diag");
    EXPECT_EQ(std::getenv("RC_DIAG"), nullptr);
}
