// Test host: the real start-up and shell, serving a fixture directory
// instead of the embedded page, with a few commands of the tests on top.
// With RC_TEST_FIXTURE_DIR unset it serves the real embedded page, and
// RC_TEST_SHARE_CODE_FILE names a file that receives the share code the
// page hands to host_start_signal: the product never shows it anywhere but
// on the screen, and its log masks it.
// RC_TEST_UPDATE_ENDPOINT and RC_TEST_UPDATE_PUBKEY stand in for the update
// plugin's build settings.
// Built only with the tests; the product has none of this.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell/embedded.hpp"
#include "shell/shell.hpp"
#include "startup.hpp"
#include "watchdog.hpp"

using namespace quorlink_desktop;

namespace {

// Stands in for a native viewer: a new frame's stamp every second, for good.
boost::asio::awaitable<void> stamp_frames(std::shared_ptr<JpegFrameSlot> slot) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        slot->stored_ms = watchdog::wall_clock_ms();
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("RC_TEST_FIXTURE_DIR");
    shell::FileSource files = shell::embedded_source();
    if (dir) {
        files = [root = std::string(dir)](std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
            if (path.find("..") != std::string_view::npos) return std::nullopt;
            std::ifstream in(root + std::string(path), std::ios::binary);
            if (!in) return std::nullopt;
            return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
    }
    const char* code_file = std::getenv("RC_TEST_SHARE_CODE_FILE");
    auto extra = [code_file = std::string(code_file ? code_file : "")](const AppHandle& h, shell::Invocation& inv) {
        if (inv.cmd == "host_start_signal" && !code_file.empty()) {
            // Written whole under a temporary name, so a reader never sees half a code.
            std::string tmp = code_file + ".tmp";
            std::ofstream(tmp) << inv.args.value("code", "") << "\n";
            std::rename(tmp.c_str(), code_file.c_str());
            return false;  // the application's own command runs it
        }
        if (inv.cmd == "test_bytes") {
            inv.reply->resolve_bytes({0, 1, 2, 254, 255});
            return true;
        }
        if (inv.cmd == "test_emit") {
            h.shell->emit(inv.args.value("name", ""), nlohmann::ordered_json(inv.args.value("payload", nlohmann::json())));
            inv.reply->resolve(nullptr);
            return true;
        }
        if (inv.cmd == "test_task") {
            // Answered from a worker thread of the runtime, as tasks are.
            boost::asio::post(*h.runtime, [reply = inv.reply] { reply->resolve("from a task"); });
            return true;
        }
        if (inv.cmd == "test_frames_flow") {
            static std::atomic<bool> started{false};
            if (!started.exchange(true))
                boost::asio::co_spawn(*h.runtime, stamp_frames(h.state->frame_slot), boost::asio::detached);
            inv.reply->resolve(nullptr);
            return true;
        }
        if (inv.cmd == "test_pull_once") {
            // One pull, as take_frame stamps it; the page then never pulls again.
            h.state->frame_slot->pulled_ms = watchdog::wall_clock_ms();
            inv.reply->resolve(nullptr);
            return true;
        }
        return false;
    };
    auto adjust = [](shell::Context& c) {
        if (const char* e = std::getenv("RC_TEST_UPDATE_ENDPOINT")) c.update.endpoint = e;
        if (const char* k = std::getenv("RC_TEST_UPDATE_PUBKEY")) c.update.pubkey = k;
    };
    return main_entry(argc, argv, {files, extra, adjust});
}
