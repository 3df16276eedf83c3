#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "ql_test/process.hpp"
#include "ql_test/xvfb.hpp"
#include "ql_test/support.hpp"

using namespace std::chrono_literals;

TEST(FatalHook, logs_one_panic_line_then_the_previous_handler_runs) {
    struct Case {
        const char* how;
        std::string line;  // regex of the log line after the time stamp
        int status;
        std::string stderr_part;
    };
    const Case cases[] = {
        {"throw", R"(PANIC: uncaught exception: boom in main \(thread [0-9a-f]+\))", 128 + SIGABRT,
         "terminate called after throwing an instance of 'std::runtime_error'"},
        {"thread", R"(PANIC: uncaught exception: boom in a thread \(thread [0-9a-f]+\))", 128 + SIGABRT,
         "boom in a thread"},
        // the previous handler decides how the process ends (a sanitizer's aborts)
        {"segv", R"(PANIC: fatal signal SEGV \(Segmentation fault\) at address 0x[0-9a-f]+)", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        ql_test::TempDir tmp;
        auto log = tmp.path() / "fatal.log";
        ql_test::Child probe({QL_FATAL_PROBE, c.how}, {"RC_LOG_FILE=" + log.string()}, (tmp.path() / "out.txt").string());
        auto status = probe.wait_for(20s);
        ASSERT_TRUE(status);
        if (c.status < 0) EXPECT_GT(*status, 128);
        else EXPECT_EQ(*status, c.status);
        auto lines = ql_test::lines_of(ql_test::read_file(log));
        ASSERT_EQ(lines.size(), 1u) << ql_test::read_file(log);
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3}Z\] )" + c.line))) << lines[0];
        EXPECT_NE(ql_test::read_file(tmp.path() / "out.txt").find(c.stderr_part), std::string::npos);
    }
}
