// The window under Xvfb with its own HOME: the product's window and page,
// and the command bridge against a fixture page in the test host.
#include <gtest/gtest.h>

#include <regex>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ql_test/prerequisite.hpp"
#include "ql_test/process.hpp"
#include "ql_test/shell_window.hpp"
#include "ql_test/poll.hpp"
#include "ql_test/xvfb.hpp"
#include "ql_test/support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ql_test::eventually;
using ql_test::Xvfb;

namespace {

// The program's main window.
std::optional<ql_test::TopWindow> find_window(const std::string& display) {
    for (auto& w : ql_test::quorlink_windows(display))
        if (w.width > 100) return w;  // GTK's 10×10 leader window carries the name too
    return std::nullopt;
}

// The fixture page's "RESULT {json}" line in the log, once it is there.
bool page_result(const fs::path& log, std::string& result) {
    auto text = ql_test::read_file(log);
    auto at = text.find("[viewer] RESULT ");
    if (at == std::string::npos) return false;
    result = text.substr(at + 16, text.find('\n', at) - at - 16);
    return true;
}

void screenshot(const std::string& display, const std::string& name) {
    fs::path out = fs::path(QL_TEST_OUTPUT_DIR) / name;
    ql_test::run_capture("import -display " + display + " -window root " + out.string());
    EXPECT_TRUE(fs::exists(out)) << out;
}

// A private display and HOME for one window.
class Window : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(x.display().empty()) << ql_test::read_file(tmp.path() / "xvfb.log"); }
    // The shell's environment there, logging to `log`.
    std::vector<std::string> env_for(const fs::path& log) const {
        return ql_test::shell_env(x.display(), tmp.path(), log);
    }

    ql_test::TempDir tmp;
    Xvfb x{tmp.path() / "xvfb.log", {.screen = "1280x800x24"}};
};

}  // namespace

TEST_F(Window, product_window_title_sizes_and_page) {
    auto log = tmp.path() / "quorlink.log";
    ql_test::Child app({QL_EXE}, env_for(log), (tmp.path() / "out.txt").string());
    ASSERT_TRUE(app.started());

    std::optional<ql_test::TopWindow> w;
    ASSERT_TRUE(eventually([&] { return (w = find_window(x.display())).has_value(); }, 20s, 100ms))
        << ql_test::read_file(tmp.path() / "out.txt");
    EXPECT_EQ(w->width, 980);
    EXPECT_EQ(w->height, 680);
    auto hints = ql_test::run_capture("xprop -display " + x.display() + " -id " + w->id + " WM_NORMAL_HINTS WM_NAME");
    EXPECT_NE(hints.find("minimum size: 640 by 480"), std::string::npos) << hints;
    EXPECT_TRUE(std::regex_search(hints, std::regex(R"(WM_NAME\([A-Z0-9_]+\) = "Quorlink")"))) << hints;

    std::this_thread::sleep_for(1500ms);  // let the page paint
    screenshot(x.display(), "window-product.png");
    EXPECT_FALSE(app.wait_for(0ms)) << "the program ended: " << ql_test::read_file(tmp.path() / "out.txt");
    auto lines = ql_test::read_file(log);
    EXPECT_TRUE(std::regex_search(lines, std::regex(R"(\] --- launch: Quorlink v0\.2\.17 \(linux\) unix=\d+ log=)" +
                                                    log.string() + " ---\n")))
        << lines;
    EXPECT_NE(lines.find("[boot] Quorlink v0.2.17 linux build "), std::string::npos);
}

TEST_F(Window, bridge_answers_json_bytes_errors_events_and_refuses_ungranted_calls) {
    auto log = tmp.path() / "host.log";
    auto env = env_for(log);
    env.push_back(std::string("RC_TEST_FIXTURE_DIR=") + QL_FIXTURE_DIR + "/bridge");
    // A window manager, so that full screen is acted on.
    ql_test::Child wm({"/usr/bin/openbox", "--sm-disable"}, env, (tmp.path() / "openbox.txt").string());
    ASSERT_TRUE(eventually([&] { return ql_test::window_manager_running(x.display()); }, 20s, 100ms))
        << ql_test::read_file(tmp.path() / "openbox.txt");
    ql_test::Child host({QL_TEST_HOST}, env, (tmp.path() / "out.txt").string());
    ASSERT_TRUE(host.started());

    std::string result;
    ASSERT_TRUE(eventually([&] { return page_result(log, result); }, 30s, 100ms))
        << ql_test::read_file(tmp.path() / "out.txt");
    screenshot(x.display(), "window-bridge.png");

    auto r = nlohmann::json::parse(result);
    EXPECT_EQ(r["status"][0], "ok") << result;
    EXPECT_EQ(r["status"][1]["platform"], "linux");
    EXPECT_EQ(r["status"][1]["session_active"], false);
    EXPECT_EQ(r["status"][1]["log_path"], log.string());
    EXPECT_EQ(r["bytes"], nlohmann::json::parse(R"(["ok", [true, [0, 1, 2, 254, 255]]])"));
    EXPECT_EQ(r["frame"], nlohmann::json::parse(R"(["ok", [true, 0]])"));
    EXPECT_EQ(r["ipc"], nlohmann::json::parse(R"(["ok", [
        [200, "application/octet-stream", [0, 1, 2, 254, 255]],
        [200, "application/json", "\"from a task\""],
        [500, "text/plain", "Command Engine_Status not found"],
        [400, "text/plain", "malformed command message"],
        [405, "text/plain", "commands are posted"]]])"));
    EXPECT_EQ(r["bad_args"], nlohmann::json::parse(
                                 R"(["err", "string", "invalid args `autoAvailable` for command `prefs_set`: type must be boolean, but is string"])"));
    EXPECT_EQ(r["not_found"], nlohmann::json::parse(R"(["err", "string", "Command Engine_Status not found"])"));
    for (const char* key : {"autostart", "close", "resize"}) {
        EXPECT_EQ(r[key][0], "err") << key;
        EXPECT_NE(r[key][2].get<std::string>().find("not allowed"), std::string::npos) << r[key];
    }
    EXPECT_EQ(r["title"], nlohmann::json::parse(R"(["ok", "Quorlink"])"));
    EXPECT_EQ(r["task"], nlohmann::json::parse(R"(["ok", "from a task"])"));
    EXPECT_EQ(r["event"], nlohmann::json::parse(R"(["ok", {"n": 7, "s": "a\u2028b"}])"));
    EXPECT_EQ(r["update"], nlohmann::json::parse(
                               R"x(["err", "string", "updates are not configured in this build (no update endpoint)"])x"));
    EXPECT_EQ(r["fullscreen"], nlohmann::json::parse(R"(["ok", [true, false, {"width": 1280, "height": 800}]])"));
    bool saw_full_size = false;
    for (auto& size : r["resized"]) saw_full_size |= size == nlohmann::json{{"width", 1280}, {"height", 800}};
    EXPECT_TRUE(saw_full_size) << r["resized"];
    EXPECT_EQ(r["secure"], true);
    // the refused launch-at-login call changed nothing
    EXPECT_FALSE(fs::exists(tmp.path() / ".config/autostart/quorlink.desktop"));
}

TEST_F(Window, an_executable_the_user_cannot_write_leaves_updates_to_the_package_manager) {
    // Root may write anywhere but on a read-only mount: the test shell's folder
    // is mounted read-only in a mount namespace of the shell's own.
    QL_REQUIRE(::geteuid() == 0 && ql_test::on_path("unshare") &&
                   ql_test::run_capture("unshare -m --propagation private true && echo ok") == "ok\n",
               "root and unshare -m (a mount namespace)");
    auto log = tmp.path() / "host.log";
    auto env = env_for(log);
    env.push_back(std::string("RC_TEST_FIXTURE_DIR=") + QL_FIXTURE_DIR + "/update-check");
    // Configured, but nothing answers there: a check that went out would fail otherwise.
    env.push_back("RC_TEST_UPDATE_ENDPOINT=https://127.0.0.1:9/quorlink/latest.json");
    env.push_back("RC_TEST_UPDATE_PUBKEY=configured");
    auto exe = fs::canonical(QL_TEST_HOST);
    ql_test::Child host({"unshare", "-m", "--propagation", "private", "sh", "-c",
                         "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$1\"",
                         exe.parent_path().string(), exe.string()},
                        env, (tmp.path() / "out.txt").string());
    ASSERT_TRUE(host.started());

    std::string result;
    ASSERT_TRUE(eventually([&] { return page_result(log, result); }, 30s, 100ms))
        << ql_test::read_file(tmp.path() / "out.txt");
    const std::string why = "updates come from the package manager: " + exe.string() + " is not writable by this user";
    EXPECT_EQ(nlohmann::json::parse(result), nlohmann::json::array({"err", why}));
    EXPECT_NE(ql_test::read_file(log).find("[boot] " + why), std::string::npos) << ql_test::read_file(log);
}

TEST_F(Window, relaunch_starts_the_executable_again) {
    auto log = tmp.path() / "host.log";
    auto env = env_for(log);
    env.push_back(std::string("RC_TEST_FIXTURE_DIR=") + QL_FIXTURE_DIR + "/relaunch");
    ql_test::Child host({QL_TEST_HOST, "--max-q", "44"}, env, (tmp.path() / "out.txt").string());
    // Two starts of the window, each with its web process: on a busy machine that is a minute.
    ASSERT_TRUE(eventually([&] { return ql_test::read_file(log).find("[viewer] RELAUNCHED") != std::string::npos; }, 90s, 100ms))
        << ql_test::read_file(log) << ql_test::read_file(tmp.path() / "out.txt");
    auto text = ql_test::read_file(log);
    size_t launches = 0;
    for (size_t at = 0; (at = text.find("--- launch: ", at)) != std::string::npos; ++at) ++launches;
    EXPECT_EQ(launches, 2u) << text;
    EXPECT_EQ(text.find("RELAUNCH FAILED"), std::string::npos) << text;
    EXPECT_FALSE(host.wait_for(0ms)) << "the relaunched program replaced this process and keeps running";
}

TEST(Startup, without_a_display_exits_with_the_startup_failure) {
    ql_test::TempDir tmp;
    auto log = tmp.path() / "Library/Logs/Quorlink/quorlink.log";
    ql_test::Child app({QL_EXE}, {"-DISPLAY", "-WAYLAND_DISPLAY", "-RC_LOG_FILE", "HOME=" + tmp.path().string()},
                       (tmp.path() / "out.txt").string());
    ASSERT_TRUE(app.started());
    auto status = app.wait_for(20s);
    ASSERT_TRUE(status) << "no exit within 20 s";
    EXPECT_EQ(*status, 101);
    auto out = ql_test::read_file(tmp.path() / "out.txt");
    EXPECT_NE(out.find("[boot] Quorlink v0.2.17 linux build"), std::string::npos) << out;
    EXPECT_NE(out.find("error while running the Quorlink shell: cannot open the display"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(ql_test::read_file(log),
                                  std::regex(R"(\] PANIC: error while running the Quorlink shell: cannot open the display \(DISPLAY is not set\)\n)")))
        << ql_test::read_file(log);
}

TEST(Startup, help_version_and_refused_options_answer_without_a_display_or_a_log) {
    ql_test::TempDir tmp;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> output;
    };
    const Case cases[] = {
        {{"--help"}, 0, {"Usage: quorlink [OPTION]...", "--autohost CODE", "(RC_LOG_FILE)"}},
        {{"--version"}, 0, {"Quorlink 0.2.17 (linux, build "}},
        {{"--diag", "--bogus"}, 2, {"quorlink: unknown option '--bogus'\nUsage: quorlink [OPTION]..."}},
        {{"--log-file"}, 2, {"quorlink: option '--log-file' needs a value\nUsage:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto out = tmp.path() / "out.txt";
        std::vector<std::string> argv{QL_EXE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ql_test::Child app(argv, {"-DISPLAY", "-WAYLAND_DISPLAY", "-RC_LOG_FILE", "HOME=" + tmp.path().string()},
                           out.string());
        ASSERT_TRUE(app.started());
        auto status = app.wait_for(20s);
        ASSERT_TRUE(status) << "no exit within 20 s";
        EXPECT_EQ(*status, c.status);
        auto text = ql_test::read_file(out);
        for (const auto& want : c.output) EXPECT_NE(text.find(want), std::string::npos) << want << " not in\n" << text;
        EXPECT_EQ(text.find("[boot]"), std::string::npos) << "the program started:\n" << text;
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "Library")) << "a log was opened";
}

TEST_F(Window, watchdog_reloads_the_page_whose_web_process_died_while_frames_flow) {
    auto log = tmp.path() / "host.log";
    auto env = env_for(log);
    env.push_back(std::string("RC_TEST_FIXTURE_DIR=") + QL_FIXTURE_DIR + "/watchdog");
    ql_test::Child host({QL_TEST_HOST}, env, (tmp.path() / "out.txt").string());
    ASSERT_TRUE(host.started());

    const std::string loaded = "[viewer] LOADED quorlink://localhost/index.html\n";
    auto loads = [&] {
        auto text = ql_test::read_file(log);
        size_t n = 0;
        for (size_t at = 0; (at = text.find(loaded, at)) != std::string::npos; at += loaded.size()) ++n;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return loads() >= 1; }, 30s, 100ms))
        << ql_test::read_file(log) << ql_test::read_file(tmp.path() / "out.txt");
    // The page has pulled once; now its web process dies, as a crash would end it.
    auto web = ql_test::run_capture("pgrep -P " + std::to_string(host.pid()) + " -x WebKitWebProces");
    ASSERT_FALSE(web.empty()) << "no web process under the host";
    const pid_t web_pid = std::stoi(web);
    ASSERT_EQ(::kill(web_pid, SIGKILL), 0);

    ASSERT_TRUE(eventually([&] { return loads() >= 2; }, 40s, 100ms))
        << ql_test::read_file(log) << ql_test::read_file(tmp.path() / "out.txt");
    auto text = ql_test::read_file(log);
    std::regex stalled(R"(\[watchdog\] webview stopped pulling for [6-9]s while frames flow - reloading UI \(WebContent likely died\)\n)");
    EXPECT_TRUE(std::regex_search(text, stalled)) << text;
    // The watchdog brought the page back, not WebKit by itself, and nothing failed.
    EXPECT_LT(text.find("[watchdog] webview stopped"), text.rfind(loaded)) << text;
    EXPECT_EQ(text.find("[watchdog] webview url unavailable"), std::string::npos) << text;
    EXPECT_EQ(text.find("[watchdog] webview reload failed"), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(ql_test::read_file(tmp.path() / "out.txt"), stalled)) << "the line goes to stderr too";
    EXPECT_NE(ql_test::run_capture("pgrep -P " + std::to_string(host.pid()) + " -x WebKitWebProces"), web)
        << "a new web process shows the page";
    // At most one reload per 60 s: the reloaded page pulled once and stalls again, but stays.
    std::this_thread::sleep_for(10s);
    EXPECT_EQ(loads(), 2u) << ql_test::read_file(log);
}
