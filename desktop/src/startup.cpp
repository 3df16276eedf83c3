#include "startup.hpp"

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <optional>

#include <malloc.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <rc_net/workers.hpp>

#include "account/account.hpp"
#include "build_info.hpp"
#include "commands.hpp"
#include "diag.hpp"
#include "fatal.hpp"
#include "filelog.hpp"
#include "harness.hpp"
#include "options.hpp"
#include "platform/constants.hpp"
#include "runtime.hpp"
#include "shell/autostart.hpp"
#include "shell/context.hpp"
#include "shell/update.hpp"
#include "shell/webkit_shell.hpp"
#include "watchdog.hpp"

namespace quorlink_desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr size_t context_stack_bytes = size_t{8} << 20;

shell::Context make_context_on_deep_stack(shell::FileSource files) {
    struct Job {
        shell::FileSource files;
        std::optional<shell::Context> context;
        std::string error;
    } job{std::move(files), {}, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, context_stack_bytes);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            try {
                j->context = shell::make_context(std::move(j->files));
            } catch (const std::exception& e) {
                j->error = e.what();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal_startup("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "the generated shell context failed during creation: %s\n", job.error.c_str());
        std::fflush(stderr);
        std::_Exit(fatal_exit_status);
    }
    return std::move(*job.context);
}

// The current session and its pipelines end while the runtime they report to
// still runs: net_stop, then every pipeline's generation moves on and their
// threads are waited for. Each step is bounded; what overruns is logged.
void end_sessions(const AppHandle& handle) {
    constexpr auto step_limit = std::chrono::seconds(5);
    auto stopped = asio::co_spawn(*handle.runtime, net_stop(*handle.state), asio::use_future);
    if (stopped.wait_for(step_limit) != std::future_status::ready)
        filelog::write_both("[boot] quit: the session did not end within 5 s");
    handle.state->host_gen->fetch_add(1, std::memory_order_acq_rel);
    if (!rc_net::wait_workers(step_limit))
        filelog::write_both(fmt::format("[boot] quit: {} pipeline threads still run", rc_net::workers_running()));
}

}  // namespace

void setup_hook(const AppHandle& handle) {
    // The start-up sign-in task, the webview watchdog and the automation
    // harness, in that order, each with its own copy of the handle.
    asio::co_spawn(handle.runtime->get_executor(), auth_task(handle), asio::detached);
    asio::co_spawn(handle.runtime->get_executor(), webview_watchdog(handle), asio::detached);
    asio::co_spawn(handle.runtime->get_executor(), harness(handle), asio::detached);
}

int main_entry(int argc, char** argv, StartOptions options) {
    // 1. Options become environment before anything (GTK, threads) reads it;
    // --help, --version and a refused argument end here, without a display.
    if (auto status = apply_options(argc, argv)) return *status;
    std::signal(SIGPIPE, SIG_IGN);
    // Screen pictures are megabytes each and made per frame: keep such blocks
    // in the heap for reuse rather than mapping fresh zeroed pages every time.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);

    // 2. File log, 3. fatal-error hook.
    filelog::init();
    install_fatal_hook();

    // 4. Launch lines.
    auto since = std::chrono::system_clock::now().time_since_epoch();
    long long unix_s = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
    filelog::write(fmt::format("--- launch: {} v{} ({}) unix={} log={} ---", build::product, build::version,
                               platform::name, unix_s, filelog::path_string()));
    filelog::write_both(fmt::format("[boot] {} v{} {} build {}", build::product, build::version, platform::name,
                                    build::build_id));

    // 5. Diagnostics.
    if (diag_on())
        filelog::write_both(fmt::format("[boot] diag on ({}) - per-second [diag1s] forensics", diag_reason()));

    // 6. Plugins: update (settings from the context), process, launch at login.
    // The executable is resolved now: after an in-place update procfs would name the deleted file.
    char resolved[PATH_MAX];
    fs::path exe = ::realpath("/proc/self/exe", resolved) ? fs::path(resolved) : fs::path(argv[0]);
    std::vector<std::string> relaunch_args(argv, argv + argc);
    if (auto why = shell::update::package_managed(exe)) filelog::write_both(fmt::format("[boot] {}", *why));
    auto launch_at_login = std::make_unique<shell::AutostartFile>(exe);

    // 7. Managed state and the runtime its tasks run on.
    auto runtime = std::make_unique<Runtime>();
    AppHandle handle{std::make_shared<App>(), &runtime->context(), nullptr, launch_at_login.get()};

    // 8. Dispatcher and setup hook.
    shell::Setup setup;
    setup.invoke_handler = [&handle, extra = options.extra_commands](shell::Invocation inv) {
        if (extra && extra(handle, inv)) return true;
        return invoke_handler(handle, std::move(inv));
    };
    setup.setup_hook = [&handle](shell::Shell& s) {
        handle.shell = &s;
        setup_hook(handle);
    };
    setup.exe_path = exe;
    setup.argv = std::move(relaunch_args);
    setup.before_relaunch = [&handle] { end_sessions(handle); };

    // 9. Build-time context, made once on a thread with a deep stack.
    setup.context = make_context_on_deep_stack(std::move(options.files));
    if (options.adjust_context) options.adjust_context(setup.context);

    // 10. The shell; 11. its event loop on this thread.
    auto shell = shell::build(std::move(setup));
    if (!shell) fatal_startup(fmt::format("error while running the {} shell: {}", build::product, shell.error().message));
    int status = (*shell)->run();
    end_sessions(handle);
    runtime->stop();
    // Helper threads that outlive the window (an update download, a keychain
    // read, a call into a wedged X server) may still touch the shell, the
    // runtime or static state: the process ends here, with the log already
    // written line by line, and nothing is torn down under them.
    filelog::write_both(fmt::format("[boot] quit (status {})", status));
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace quorlink_desktop
