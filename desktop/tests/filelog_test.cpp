#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "diag.hpp"
#include "filelog.hpp"
#include "ql_test/support.hpp"

namespace fl = quorlink_desktop::filelog;
namespace fs = std::filesystem;
using ql_test::ScopedEnv;
using ql_test::TempHome;

TEST(FileLog, line_has_utc_time_of_day_with_padded_fields) {
    using namespace std::chrono;
    // 2024-01-01 09:05:09.007 UTC
    sys_seconds day = sys_days{year{2024} / 1 / 1};
    auto t = day + hours{9} + minutes{5} + seconds{9} + milliseconds{7};
    EXPECT_EQ(fl::format_line(t, "[boot] hi"), "[09:05:09.007Z] [boot] hi\n");
    EXPECT_EQ(fl::format_line(system_clock::time_point{} - seconds{5}, "x"), "[00:00:00.000Z] x\n");
}

TEST(FileLog, default_log_rotates_only_when_over_the_threshold) {
    struct Case {
        std::uintmax_t size;
        bool rotated;
    };
    for (auto c : {Case{2'000'000, false}, Case{2'000'001, true}}) {
        TempHome home;
        ScopedEnv no_file("RC_LOG_FILE", std::nullopt);
        fs::path folder = home.path() / "Library/Logs/Quorlink";
        fs::create_directories(folder);
        ql_test::write_file(folder / "quorlink.log", std::string(c.size, 'a'));
        ql_test::write_file(folder / "quorlink.log.old", "older");
        fl::init();
        fl::write("[boot] new");
        EXPECT_EQ(fl::path_string(), (folder / "quorlink.log").string());
        auto log = ql_test::read_file(folder / "quorlink.log");
        auto old = ql_test::read_file(folder / "quorlink.log.old");
        if (c.rotated) {
            EXPECT_EQ(old.size(), c.size);
            EXPECT_TRUE(std::regex_match(log, std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3}Z\] \[boot\] new\n)"))) << log;
        } else {
            EXPECT_EQ(old, "older");
            EXPECT_EQ(log.size(), c.size + std::string("[00:00:00.000Z] [boot] new\n").size());
        }
    }
}

TEST(FileLog, log_file_setting_is_used_as_set_and_never_rotated) {
    TempHome home;
    fs::path p = home.path() / "elsewhere/deeper/my.log";
    ScopedEnv file("RC_LOG_FILE", p.string());
    fl::init();
    EXPECT_EQ(fl::path_string(), p.string());
    fl::write("one");
    fl::write("two");
    auto lines = ql_test::lines_of(ql_test::read_file(p));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with("] two"));
}

TEST(FileLog, unusable_paths_turn_the_log_off) {
    TempHome home;
    fs::path blocker = home.path() / "plainfile";
    ql_test::write_file(blocker, "x");
    {
        // folder cannot be created: no path, no file
        ScopedEnv file("RC_LOG_FILE", (blocker / "sub/my.log").string());
        fl::init();
        EXPECT_EQ(fl::path_string(), "");
        fl::write("lost");
    }
    {
        // the file cannot be opened (it is a folder): path kept, nothing written
        fs::create_directories(home.path() / "adir");
        ScopedEnv file("RC_LOG_FILE", (home.path() / "adir").string());
        fl::init();
        EXPECT_EQ(fl::path_string(), (home.path() / "adir").string());
        fl::write("lost");
    }
    {
        ScopedEnv file("RC_LOG_FILE", std::nullopt);
        ScopedEnv no_home("HOME", std::nullopt);
        fl::init();
        EXPECT_EQ(fl::path_string(), "");
        EXPECT_FALSE(fl::marker_on("diag.on"));
    }
}

TEST(Diagnostics, flag_from_setting_or_marker_in_default_folder) {
    struct Case {
        std::optional<std::string> rc_diag;
        bool marker;
        bool on;
        std::string_view reason;
    };
    const Case cases[] = {
        {" 1 ", false, true, "RC_DIAG=1"},
        {"1", true, true, "RC_DIAG=1"},
        {"true", false, false, ""},
        {"01", false, false, ""},
        {"yes", true, true, "diag.on marker"},
        {"0", true, true, "diag.on marker"},  // 0 does not turn the marker off
        {std::nullopt, true, true, "diag.on marker"},
        {std::nullopt, false, false, ""},
    };
    for (const auto& c : cases) {
        TempHome home;
        // the marker counts even when the log lives elsewhere
        ScopedEnv file("RC_LOG_FILE", (home.path() / "other.log").string());
        ScopedEnv diag("RC_DIAG", c.rc_diag);
        if (c.marker) ql_test::write_file(home.path() / "Library/Logs/Quorlink/diag.on", "");
        EXPECT_EQ(quorlink_desktop::diag_compute(), c.on) << c.rc_diag.value_or("(unset)");
        if (c.on) {
            EXPECT_EQ(quorlink_desktop::diag_reason(), c.reason);
        }
    }
}
