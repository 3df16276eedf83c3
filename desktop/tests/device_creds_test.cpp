// The device token's two homes: a real Secret Service (gnome-keyring on a
// private D-Bus), one that never answers, none at all, and the private file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/device_creds.hpp"
#include "ql_test/poll.hpp"
#include "ql_test/prerequisite.hpp"
#include "ql_test/process.hpp"
#include "prefs.hpp"
#include "ql_test/support.hpp"

using namespace quorlink_desktop;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Runs a script under a private session bus; HOME is the test's.
std::string in_session(const fs::path& home, const std::string& script, const std::string& bus_config = "") {
    std::string conf = bus_config.empty() ? std::string() : " --config-file=" + bus_config;
    auto cmd = fmt::format("HOME='{}' XDG_DATA_HOME='{}/.local/share' PROBE='{}' dbus-run-session{} -- sh -c '{}' 2>&1",
                           home.string(), home.string(), QL_CREDS_PROBE, conf, script);
    return ql_test::run_capture(cmd);
}

// gnome-keyring's login collection, made and unlocked without a prompt.
constexpr const char* start_keyring =
    "printf test-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; ";
constexpr const char* lookup =
    "secret-tool lookup service com.vantelmoor.quorlink account device-token; echo; ";

}  // namespace

TEST(DeviceCreds, with_a_secret_service_the_keychain_is_the_first_copy) {
    QL_REQUIRE(ql_test::on_path("dbus-run-session") && ql_test::on_path("gnome-keyring-daemon") && ql_test::on_path("secret-tool"),
               "dbus-run-session, gnome-keyring-daemon, secret-tool (packages dbus-daemon, gnome-keyring, libsecret-tools)");
    ql_test::TempDir home;
    std::string item = "service com.vantelmoor.quorlink account device-token";
    std::string file = "\"$HOME/.quorlink/device.token\"";
    // One line of output per step.
    auto out = in_session(home.path(), std::string(start_keyring) +
                                           "$PROBE store tok-1; "
                                           "secret-tool lookup " + item + "; echo; "
                                           "rm -f " + file + "; $PROBE load; "
                                           "cat " + file + "; echo; stat -c %a " + file + "; "
                                           "printf \"tok-2 \" | secret-tool store --label=x " + item + "; $PROBE load; "
                                           "printf \"\" | secret-tool store --label=x " + item + "; $PROBE load; "
                                           "wc -c < " + file + "; "
                                           "$PROBE clear; secret-tool lookup " + item + "; echo; $PROBE load; "
                                           "test -e " + file + " && echo kept || echo gone");
    auto lines = ql_test::lines_of(out);
    // The bus's own complaints (an fd limit it may not raise) are not steps,
    // nor is the environment a second keyring daemon prints when the first
    // store reaches the bus before the unlocked daemon took its name.
    std::erase_if(lines, [](const std::string& l) {
        return l.starts_with("dbus-daemon[") || l.starts_with("GNOME_KEYRING_CONTROL=") || l.starts_with("SSH_AUTH_SOCK=");
    });
    std::vector<std::string> want{"stored true", "tok-1", "token [tok-1]", "tok-1", "600", "token [tok-2 ]",
                                  "none", "0", "cleared", "", "none", "gone"};
    ASSERT_EQ(lines.size(), want.size()) << out;
    for (std::size_t i = 0; i < want.size(); ++i) {
        // The load lines end with their duration.
        EXPECT_EQ(lines[i].substr(0, want[i].size()), want[i]) << "step " << i << "\n" << out;
    }
}

TEST(DeviceCreds, a_keychain_that_never_answers_gives_the_file_after_three_seconds_then_at_once) {
    QL_REQUIRE(ql_test::on_path("dbus-run-session"), "dbus-run-session (package dbus-daemon)");
    ql_test::TempDir home;
    // A bus on which the Secret Service is started on demand and never answers.
    ql_test::write_file(home.path() / "services" / "org.freedesktop.secrets.service",
                        "[D-BUS Service]\nName=org.freedesktop.secrets\n"
                        "Exec=/bin/sh -c 'exec /bin/sleep 20 </dev/null >/dev/null 2>&1'\n");
    ql_test::write_file(home.path() / "bus.conf",
                        fmt::format("<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                                    "<servicedir>{}/services</servicedir><policy context=\"default\">"
                                    "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                    "<allow own=\"*\"/></policy></busconfig>",
                                    home.path().string()));
    ql_test::write_file(home.path() / ".quorlink" / "device.token", "tok-file\n");
    // One process: the second load does not wait behind the first's keychain call.
    auto out = in_session(home.path(), "$PROBE load load", (home.path() / "bus.conf").string());
    EXPECT_NE(out.find("token [tok-file] in 3."), std::string::npos) << out;
    EXPECT_NE(out.find("token [tok-file] in 0.0"), std::string::npos) << out;
}

// A keychain call that outlives its caller's wait, as one that asks the
// user does, holds up no later call and is never overtaken: later calls go
// at once, and those that change the keychain follow the late one, in order.
TEST(DeviceCreds, a_late_keychain_call_holds_up_no_later_call_and_is_never_overtaken) {
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool release = false;
        std::vector<std::string> ran;
    };
    auto sh = std::make_shared<Shared>();
    auto now = std::chrono::steady_clock::now;
    auto record = [sh](const char* what) {
        return [sh, what] {
            std::lock_guard l(sh->mu);
            sh->ran.push_back(what);
            sh->cv.notify_all();
        };
    };
    auto late = device_creds::keychain_in_turn(
        [sh] {
            std::unique_lock l(sh->mu);
            sh->cv.wait(l, [&] { return sh->release; });
            sh->ran.push_back("late");
        },
        now());
    EXPECT_FALSE(late.returned);
    auto asked = now();
    auto store = device_creds::keychain_in_turn(record("store"), now() + 10s, {}, /*changes=*/true);
    auto read = device_creds::keychain_in_turn(record("read"), now() + 10s, {}, /*changes=*/false);
    auto clear = device_creds::keychain_in_turn(record("clear"), now() + 10s, {}, /*changes=*/true);
    EXPECT_LT(now() - asked, 1s);
    EXPECT_TRUE(store.skipped && read.skipped && clear.skipped);
    EXPECT_EQ(clear.ticket, late.ticket + 3);
    {
        std::unique_lock l(sh->mu);
        sh->release = true;
        sh->cv.notify_all();
        ASSERT_TRUE(sh->cv.wait_for(l, 20s, [&] { return sh->ran.size() == 3; }));
        EXPECT_EQ(sh->ran, (std::vector<std::string>{"late", "store", "clear"}));
    }
    // Caught up, the keychain takes calls in their turn again: once the late
    // call's thread has also marked the calls behind it done.
    EXPECT_TRUE(ql_test::eventually(
        [&] {
            auto after = device_creds::keychain_in_turn([] {}, now() + 20s, {}, /*changes=*/false);
            return after.returned && !after.skipped;
        },
        5s));
}

// The refused token is cleared only while it is the one kept: a store that
// came first is undone, one that came since is kept.
TEST(DeviceCreds, clearing_a_refused_token_leaves_a_newer_one) {
    ql_test::TempHome home;
    ql_test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    ASSERT_TRUE(device_creds::store("tok-old"));
    EXPECT_TRUE(device_creds::clear_if_holding("tok-old"));
    EXPECT_FALSE(device_creds::load());
    ASSERT_TRUE(device_creds::store("tok-new"));
    EXPECT_FALSE(device_creds::clear_if_holding("tok-old"));
    EXPECT_EQ(device_creds::load(), "tok-new");
}

TEST(DeviceCreds, without_a_secret_service_the_file_carries_the_token) {
    ql_test::TempHome home;
    ql_test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    auto dir = home.path() / ".quorlink";
    auto file = dir / "device.token";

    EXPECT_FALSE(device_creds::load());
    ASSERT_TRUE(device_creds::store("tok-a"));
    EXPECT_EQ(ql_test::read_file(file), "tok-a");
    EXPECT_EQ(mode_of(file), 0600u);
    // The folder is private, whoever makes it first.
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(device_creds::load(), "tok-a");

    // A file with wider permissions is replaced, not rewritten in place.
    fs::permissions(file, fs::perms(0644));
    ASSERT_TRUE(device_creds::store("tok-b"));
    EXPECT_EQ(mode_of(file), 0600u);
    // A link planted at the path is replaced, never written through.
    auto elsewhere = home.path() / "elsewhere";
    ql_test::write_file(elsewhere, "untouched");
    fs::remove(file);
    fs::create_symlink(elsewhere, file);
    ASSERT_TRUE(device_creds::store("tok-c"));
    EXPECT_EQ(ql_test::read_file(elsewhere), "untouched");
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(device_creds::load(), "tok-c");

    // Blank lines around the token are not part of it; blanks alone are no token.
    ql_test::write_file(file, "  tok-d\n");
    EXPECT_EQ(device_creds::load(), "tok-d");
    ql_test::write_file(file, " \n");
    EXPECT_FALSE(device_creds::load());
    ql_test::write_file(file, "\xff\xfe");
    EXPECT_FALSE(device_creds::load());

    device_creds::clear();
    EXPECT_FALSE(fs::exists(file));
    device_creds::clear();  // nothing to remove: no complaint

    // No HOME: nothing can be kept.
    ql_test::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_FALSE(device_creds::token_path());
    EXPECT_FALSE(device_creds::store("tok-e"));
    EXPECT_EQ(device_creds::write_file("x").error().message, "no config dir");
}

// The token and the preferences share the folder: whichever writes first
// makes it private, and one that others may enter is narrowed.
TEST(DeviceCreds, the_shared_folder_is_made_or_narrowed_private) {
    ql_test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    struct Writer {
        const char* name;
        std::function<bool()> write;
    } writers[] = {
        {"preferences", [] {
             prefs::Prefs p;
             p.autostart = true;
             return prefs::save(p).has_value();
         }},
        {"device token", [] { return device_creds::store("tok"); }},
    };
    for (const auto& w : writers) {
        for (mode_t before : {0u, 0755u, 0750u}) {
            SCOPED_TRACE(fmt::format("{}, folder {:o}", w.name, before));
            ql_test::TempHome home;
            auto dir = home.path() / ".quorlink";
            if (before) {
                fs::create_directory(dir);
                fs::permissions(dir, fs::perms(before));
            }
            ASSERT_TRUE(w.write());
            EXPECT_EQ(mode_of(dir), 0700u);
        }
        // A folder that is a link is not ours to change.
        ql_test::TempHome home;
        auto elsewhere = home.path() / "elsewhere";
        fs::create_directory(elsewhere);
        fs::permissions(elsewhere, fs::perms(0755));
        fs::create_directory_symlink(elsewhere, home.path() / ".quorlink");
        ASSERT_TRUE(w.write()) << w.name;
        EXPECT_EQ(mode_of(elsewhere), 0755u) << w.name;
    }
}
