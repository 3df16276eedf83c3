// Prerequisites of the test environment: a program (Chromium, coturn,
// Xvfb), a package (playwright-core) or a kernel feature (nftables). A test
// whose prerequisite is missing is skipped on a developer's machine, but
// fails when CI is set, so that a lost install step turns CI red instead of
// passing silently.
#pragma once

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace ql_test {

inline bool under_ci() {
    const char* ci = std::getenv("CI");
    if (!ci) return false;
    std::string_view v(ci);
    return !v.empty() && v != "0" && v != "false";
}

}  // namespace ql_test

// In a test body (it returns from it).
#define QL_REQUIRE(condition, what)                                                        \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            if (::ql_test::under_ci()) GTEST_FAIL() << "missing prerequisite: " << what;   \
            else GTEST_SKIP() << "missing prerequisite: " << what;                         \
        }                                                                                  \
    } while (false)
