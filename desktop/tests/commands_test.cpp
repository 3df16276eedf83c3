#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "command_call.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "filelog.hpp"
#include "runtime.hpp"
#include "ql_test/support.hpp"

using namespace quorlink_desktop;
using ql_test::Recorded;
using nlohmann::json;
using ql_test::ScopedEnv;
using ql_test::TempHome;

namespace {

struct FakeLaunchAtLogin : shell::LaunchAtLogin {
    std::vector<std::string> calls;
    std::optional<std::string> fail_with;
    bool enabled = false;
    rc_net::Result<void> change(bool on) {
        calls.push_back(on ? "enable" : "disable");
        if (fail_with) return rc_net::fail(*fail_with);
        enabled = on;
        return {};
    }
    rc_net::Result<void> enable() override { return change(true); }
    rc_net::Result<void> disable() override { return change(false); }
    bool is_enabled() override { return enabled; }
};

struct Fixture {
    Runtime runtime{1};
    FakeLaunchAtLogin launch;
    AppHandle handle{std::make_shared<App>(), &runtime.context(), nullptr, &launch};

    std::shared_ptr<Recorded> call(std::string cmd, json args, bool* handled = nullptr) {
        auto r = std::make_shared<Recorded>();
        bool h = invoke_handler(handle, {std::move(cmd), std::move(args), r});
        if (handled) *handled = h;
        return r;
    }
};

}  // namespace

TEST(Dispatcher, unknown_names_are_not_handled) {
    Fixture f;
    for (std::string name : {"Engine_Status", "ENGINE_STATUS", "engine_status ", "nope", "", "take_frames"}) {
        bool handled = true;
        auto r = f.call(name, json::object(), &handled);
        EXPECT_FALSE(handled) << name;
        EXPECT_FALSE(r->value || r->error) << name;
    }
}

TEST(Dispatcher, argument_failures_reject_before_the_body_runs) {
    TempHome home;
    struct Case {
        std::string cmd;
        json args;
        std::string error;
    };
    const Case cases[] = {
        {"prefs_set", {{"autoAvailable", true}},
         "invalid args `autostart` for command `prefs_set`: command prefs_set missing required key autostart"},
        {"prefs_set", {{"autoAvailable", "yes"}, {"autostart", true}},
         "invalid args `autoAvailable` for command `prefs_set`: type must be boolean, but is string"},
        {"prefs_set", {{"autoAvailable", true}, {"autostart", nullptr}},
         "invalid args `autostart` for command `prefs_set`: type must be boolean, but is null"},
        {"prefs_set", json(nullptr),
         "invalid args `autoAvailable` for command `prefs_set`: command prefs_set missing required key autoAvailable"},
        {"set_device_nickname", {{"Name", "x"}},
         "invalid args `name` for command `set_device_nickname`: command set_device_nickname missing required key name"},
        {"viewer_log", {{"line", 5}},
         "invalid args `line` for command `viewer_log`: type must be string, but is number"},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto r = f.call(c.cmd, c.args);
        EXPECT_EQ(r->error.value_or("(resolved)"), c.error);
        EXPECT_TRUE(f.launch.calls.empty()) << c.cmd;
    }
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".quorlink/prefs.json"));
}

TEST(Commands, engine_status_keys_in_order) {
    TempHome home;
    ScopedEnv signal("RC_SIGNAL_URL", "ws://127.0.0.1:9/ws");
    ScopedEnv log("RC_LOG_FILE", std::nullopt);
    filelog::init();
    Fixture f;
    auto r = f.call("engine_status", {{"ignored", 1}});
    ASSERT_TRUE(r->value);
    std::vector<std::string> keys;
    for (auto& [k, v] : r->value->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"product", "version", "platform", "can_host", "signal_url", "log_path",
                                              "build", "session_active"}));
    auto& v = *r->value;
    EXPECT_EQ(v["product"], "Quorlink");
    EXPECT_EQ(v["version"], "0.2.17");
    EXPECT_EQ(v["platform"], "linux");
    EXPECT_EQ(v["can_host"], true);
    EXPECT_EQ(v["signal_url"], "ws://127.0.0.1:9/ws");
    EXPECT_EQ(v["log_path"], (home.path() / "Library/Logs/Quorlink/quorlink.log").string());
    EXPECT_EQ(v["session_active"], false);
    std::string build = v["build"];
    ASSERT_EQ(build.size(), 21u) << build;
    EXPECT_EQ(build.find_first_not_of("0123456789abcdef"), 9u);
    EXPECT_EQ(build.substr(9, 2), " @");
    EXPECT_EQ(build.find_first_not_of("0123456789", 11), std::string::npos);
    // compact form for the page
    EXPECT_EQ(r->value->dump().find(' '), r->value->dump().find(" @"));
}

TEST(Commands, set_device_nickname_trims_cuts_and_answers_the_name_in_force) {
    struct Case {
        std::string name;
        std::string stored, answer;
    };
    std::string fifty;
    for (int i = 0; i < 50; ++i) fifty += (i < 40 ? "é" : "x");  // characters, not bytes
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "é";
    const Case cases[] = {
        {"  Den  ", "Den", "Den"},
        {fifty, forty, forty},
        {"", "", "ada's PC"},
        {"   ", "", "ada's PC"},
    };
    for (const auto& c : cases) {
        TempHome home;
        ScopedEnv user("USER", "ada");
        Fixture f;
        ASSERT_TRUE(prefs::save({true, true, "old"}));
        auto r = f.call("set_device_nickname", {{"name", c.name}});
        ASSERT_TRUE(r->value) << r->error.value_or("");
        EXPECT_EQ(*r->value, c.answer);
        EXPECT_EQ(prefs::load(), (prefs::Prefs{true, true, c.stored}));
    }
    ScopedEnv no_home("HOME", std::nullopt);
    Fixture f;
    auto r = f.call("set_device_nickname", {{"name", "x"}});
    EXPECT_EQ(r->error.value_or(""), "could not save preferences: no config dir");
}

TEST(Commands, prefs_set_changes_launch_at_login_first_then_the_file) {
    TempHome home;
    Fixture f;
    ASSERT_TRUE(prefs::save({false, false, "Den"}));
    auto r = f.call("prefs_set", {{"autoAvailable", true}, {"autostart", true}, {"unknown", 1}});
    ASSERT_TRUE(r->value);
    EXPECT_TRUE(r->value->is_null());
    EXPECT_EQ(f.launch.calls, std::vector<std::string>{"enable"});
    EXPECT_EQ(prefs::load(), (prefs::Prefs{true, true, "Den"}));
    auto g = f.call("prefs_get", json::object());
    EXPECT_EQ(g->value->dump(), R"({"auto_available":true,"autostart":true,"device_nickname":"Den"})");

    // launch-at-login refuses: the file is untouched
    f.launch.fail_with = "read-only folder";
    r = f.call("prefs_set", {{"autoAvailable", false}, {"autostart", false}});
    EXPECT_EQ(r->error.value_or(""), "could not change launch-at-login: read-only folder");
    EXPECT_EQ(prefs::load(), (prefs::Prefs{true, true, "Den"}));

    // the save fails after launch-at-login changed
    f.launch.fail_with.reset();
    ScopedEnv no_home("HOME", std::nullopt);
    r = f.call("prefs_set", {{"autoAvailable", false}, {"autostart", false}});
    EXPECT_EQ(r->error.value_or(""), "could not save preferences: no config dir");
    EXPECT_FALSE(f.launch.enabled);
}

TEST(Commands, viewer_log_writes_one_line_to_log_and_stderr) {
    TempHome home;
    auto log = home.path() / "v.log";
    ScopedEnv file("RC_LOG_FILE", log.string());
    filelog::init();
    Fixture f;
    struct Case {
        std::string line, logged;
    };
    const Case cases[] = {
        {"frame pull ok", "[viewer] frame pull ok"},
        {"", "[viewer] "},
        {"  spaced  ", "[viewer]   spaced  "},
        {"a\r\n[00:00:00.000Z] PANIC: forged\nb", "[viewer] a  [00:00:00.000Z] PANIC: forged b"},
    };
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        auto r = f.call("viewer_log", {{"line", c.line}});
        EXPECT_TRUE(r->value && r->value->is_null());
    }
    std::string err = testing::internal::GetCapturedStderr();
    auto lines = ql_test::lines_of(ql_test::read_file(log));
    auto err_lines = ql_test::lines_of(err);
    ASSERT_EQ(lines.size(), std::size(cases));
    ASSERT_EQ(err_lines.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(lines[i].substr(16), cases[i].logged);
        EXPECT_EQ(err_lines[i], cases[i].logged);
    }
}
