#include <gtest/gtest.h>

#include "build_info.hpp"
#include "config.hpp"
#include "prefs.hpp"
#include "ql_test/support.hpp"

using namespace quorlink_desktop;
using ql_test::ScopedEnv;
using ql_test::TempHome;

TEST(Config, signal_url_and_account_base_url) {
    struct Case {
        std::optional<std::string> env;
        std::string signal, base;
    };
    std::string builtin(build::default_signal_url);
    const Case cases[] = {
        {"wss://sig.example.org/ws", "wss://sig.example.org/ws", "https://sig.example.org"},
        {"ws://127.0.0.1:8080/ws", "ws://127.0.0.1:8080/ws", "http://127.0.0.1:8080"},
        {"wss://h/ws/", "wss://h/ws/", "https://h/ws/"},
        {"WSS://h/ws", "WSS://h/ws", "WSS://h"},
        {"wss://h/a/ws/ws", "wss://h/a/ws/ws", "https://h/a/ws"},
        {" wss://h/ws", " wss://h/ws", " wss://h"},  // used exactly as set
        {"", "", ""},
        {std::nullopt, builtin, auth_base_url_for(builtin)},
        {"\xff\xfe", builtin, auth_base_url_for(builtin)},  // not UTF-8: the built-in value
    };
    for (const auto& c : cases) {
        ScopedEnv env("RC_SIGNAL_URL", c.env);
        EXPECT_EQ(signal_url(), c.signal);
        EXPECT_EQ(auth_base_url(), c.base) << c.signal;
    }
    EXPECT_TRUE(builtin.starts_with("wss://") && builtin.ends_with("/ws"));
}

TEST(Config, device_name_from_nickname_or_user) {
    struct Case {
        std::string nickname;
        std::optional<std::string> user, username;
        std::string expected;
    };
    const Case cases[] = {
        {"", "ada", "bob", "ada's PC"},
        {"", " ada ", std::nullopt, " ada 's PC"},  // the value as read
        {"", "   ", "bob", "This PC"},              // blank USER does not fall back
        {"", std::nullopt, "bob", "bob's PC"},
        {"", "\xff", "bob", "bob's PC"},  // non-UTF-8 USER falls back
        {"", std::nullopt, std::nullopt, "This PC"},
        {"  Den  ", "ada", std::nullopt, "Den"},
        {"   ", "ada", std::nullopt, "ada's PC"},
    };
    for (const auto& c : cases) {
        TempHome home;
        ASSERT_TRUE(prefs::save({false, false, c.nickname}));
        ScopedEnv user("USER", c.user), username("USERNAME", c.username);
        EXPECT_EQ(device_name(), c.expected) << c.user.value_or("(unset)");
    }
}

TEST(Config, sign_in_client_settings) {
    {
        ScopedEnv id("RC_GOOGLE_CLIENT_ID", "   ");
        EXPECT_EQ(google_client_id(), build::default_google_client_id);
    }
    {
        ScopedEnv id("RC_GOOGLE_CLIENT_ID", " 123-abc ");
        EXPECT_EQ(google_client_id(), " 123-abc ");
    }
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"  GOCSPX-secret \n", "GOCSPX-secret"},
        {"PASTE_GOCSPX_SECRET_HERE", std::nullopt},
        {" PASTE_GOCSPX_SECRET_HERE ", std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv secret("RC_GOOGLE_CLIENT_SECRET", c.env);
        EXPECT_EQ(google_client_secret(), c.expected);
    }
}
