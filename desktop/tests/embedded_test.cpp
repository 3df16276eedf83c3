#include <gtest/gtest.h>

#include "shell/embedded.hpp"
#include "ql_test/support.hpp"

namespace shell = quorlink_desktop::shell;

// Where each embedded file comes from: dist/, and the QR-code script from its npm package.
std::string source_of(const std::string& p) {
    namespace fs = std::filesystem;
    if (p == "/qrcode.js") return (fs::path(QL_NODE_MODULES) / "qrcode-generator" / "dist" / "qrcode.js").string();
    return (fs::path(QL_DIST_DIR) / p.substr(1)).string();
}

TEST(Embedded, page_files_decode_to_their_sources_in_table_order) {
    const std::vector<std::string> expected = {"/brand-icon-dark.png", "/index.html", "/brand-icon-light.png",
                                               "/qrcode.js", "/app.js"};
    std::vector<std::string> got;
    for (const auto& f : shell::embedded_files()) {
        got.emplace_back(f.path);
        EXPECT_LT(f.size, f.original_size + 16) << f.path;
    }
    EXPECT_EQ(got, expected);
    auto source = shell::embedded_source();
    for (const auto& p : expected) {
        auto bytes = source(p);
        ASSERT_TRUE(bytes) << p;
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), ql_test::read_file(source_of(p))) << p;
    }
    EXPECT_FALSE(source("/missing.js"));
    EXPECT_EQ(shell::mime_type("/index.html"), "text/html");
    EXPECT_EQ(shell::mime_type("/app.js"), "text/javascript");
    EXPECT_EQ(shell::mime_type("/brand-icon-dark.png"), "image/png");
}
