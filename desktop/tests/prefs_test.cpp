#include <gtest/gtest.h>

#include <sys/stat.h>

#include "prefs.hpp"
#include "ql_test/support.hpp"

namespace prefs = quorlink_desktop::prefs;
using prefs::Prefs;
using ql_test::TempHome;

TEST(Prefs, strict_load_gives_defaults_for_anything_but_a_clean_object) {
    struct Case {
        std::string text;
        Prefs expected;
    };
    const Prefs defaults{};
    const Case cases[] = {
        {R"({"autostart": true})", {false, true, ""}},
        {R"({"device_nickname":"Den","auto_available":true,"autostart":false})", {true, false, "Den"}},
        {R"({"autostart": true, "theme": "dark", "nested": {"autostart": 1}})", {false, true, ""}},
        {"  {\"autostart\": true}\n\t ", {false, true, ""}},
        {"", defaults},
        {"{", defaults},
        {"[]", defaults},
        {"null", defaults},
        {R"({"autostart": "yes", "device_nickname": "Den"})", defaults},  // wrong type loses all
        {R"({"autostart": null})", defaults},
        {R"({"device_nickname": 5})", defaults},
        {R"({"autostart": true, "autostart": false})", defaults},
        {R"({"x": {"a": 1, "a": 2}, "autostart": true})", defaults},  // duplicates anywhere
        {R"({"autostart": true} x)", defaults},
        {R"({"autostart": true}{})", defaults},
        {"{\"device_nickname\": \"\xff\xfe\"}", defaults},
        {"{\"device_nickname\": \"ok\"} \xff", defaults},
    };
    for (const auto& c : cases) EXPECT_EQ(prefs::parse(c.text), c.expected) << c.text;
}

TEST(Prefs, load_without_file_or_home_gives_defaults) {
    {
        TempHome home;
        EXPECT_EQ(prefs::load(), Prefs{});
        ql_test::write_file(home.path() / ".quorlink/prefs.json", "");
        EXPECT_EQ(prefs::load(), Prefs{});
    }
    ql_test::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_FALSE(prefs::path());
    EXPECT_EQ(prefs::load(), Prefs{});
    auto r = prefs::save(Prefs{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no config dir");
}

TEST(Prefs, save_writes_the_fixed_format_and_drops_unknown_keys) {
    TempHome home;
    auto file = home.path() / ".quorlink/prefs.json";
    ASSERT_TRUE(prefs::save(Prefs{}));
    EXPECT_EQ(ql_test::read_file(file),
              "{\n  \"auto_available\": false,\n  \"autostart\": false,\n  \"device_nickname\": \"\"\n}");

    ql_test::write_file(file, R"({"extra": 1, "device_nickname": "Den \"the\" PC", "autostart": true})");
    auto p = prefs::load();
    ASSERT_TRUE(prefs::save(p));
    EXPECT_EQ(ql_test::read_file(file),
              "{\n  \"auto_available\": false,\n  \"autostart\": true,\n  \"device_nickname\": \"Den \\\"the\\\" PC\"\n}");
    EXPECT_EQ(prefs::load(), p);
    // no temporary file is left beside it
    size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(file.parent_path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(Prefs, save_reports_a_folder_that_cannot_be_made) {
    TempHome home;
    ql_test::write_file(home.path() / ".quorlink", "not a folder");
    auto r = prefs::save(Prefs{});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(".quorlink"), std::string::npos) << r.error().message;
}
