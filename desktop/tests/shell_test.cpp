#include <gtest/gtest.h>

#include "shell/autostart.hpp"
#include "shell/grants.hpp"
#include "ql_test/support.hpp"

namespace shell = quorlink_desktop::shell;
namespace fs = std::filesystem;
using ql_test::ScopedEnv;

TEST(Grants, only_listed_shell_calls_are_granted) {
    struct Case {
        const char* cmd;
        bool granted;
    };
    const Case cases[] = {
        {"shell:window.set_fullscreen", true}, {"shell:window.is_fullscreen", true},
        {"shell:event.listen", true},          {"shell:updater.download_and_install", true},
        {"shell:process.restart", true},       {"shell:window.close", false},
        {"shell:window.set_size", false},      {"shell:window.set_title", false},
        {"shell:autostart.enable", false},     {"shell:autostart.is_enabled", false},
        {"shell:window.SET_FULLSCREEN", false}, {"shell:shell.open", false},
        {"shell:window.set_fullscreen ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::granted(c.cmd), c.granted) << c.cmd;
    EXPECT_TRUE(shell::is_shell_call("shell:window.close"));
    EXPECT_FALSE(shell::is_shell_call("engine_status"));
    EXPECT_EQ(shell::not_found_text("Engine_Status"), "Command Engine_Status not found");
}

TEST(Autostart, entry_is_written_whole_and_removed) {
    ql_test::TempHome home;
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    shell::AutostartFile a("/opt/Quor link/bin/quor\"link$1%");
    auto entry = home.path() / ".config/autostart/quorlink.desktop";
    EXPECT_FALSE(a.is_enabled());
    ASSERT_TRUE(a.enable());
    EXPECT_TRUE(a.is_enabled());
    EXPECT_EQ(ql_test::read_file(entry),
              "[Desktop Entry]\nType=Application\nName=Quorlink\n"
              "Exec=\"/opt/Quor link/bin/quor\\\\\"link\\\\$1%%\"\n"
              "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    ASSERT_TRUE(a.enable());  // again: replaced, nothing left beside it
    size_t entries = 0;
    for (auto& e : fs::directory_iterator(entry.parent_path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1u);
    ASSERT_TRUE(a.disable());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(a.disable());  // absent is fine

    ql_test::TempDir cfg;
    ScopedEnv xdg2("XDG_CONFIG_HOME", cfg.path().string());
    ASSERT_TRUE(a.enable());
    EXPECT_TRUE(fs::exists(cfg.path() / "autostart/quorlink.desktop"));

    auto bad = shell::AutostartFile::entry_text("/opt/a\nb");
    EXPECT_FALSE(bad);
    ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    auto r = a.enable();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no home directory");
}
