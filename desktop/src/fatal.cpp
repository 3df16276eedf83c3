#include "fatal.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "filelog.hpp"

namespace quorlink_desktop {

namespace {

std::terminate_handler g_previous_terminate = nullptr;
// Set once a PANIC line is written, so that abort() after an uncaught
// exception does not log a second one from the SIGABRT handler.
std::atomic<bool> g_panic_logged{false};

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous_actions[std::size(fatal_signals)];

void on_terminate() {
    std::string what = "unknown fatal error";
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = fmt::format("uncaught exception: {}", ex.what());
        } catch (...) {
            what = "uncaught exception of unknown type";
        }
    } else {
        what = "std::terminate called without an exception";
    }
    std::hash<std::thread::id> h;
    g_panic_logged = true;
    filelog::write(fmt::format("PANIC: {} (thread {:x})", what, h(std::this_thread::get_id())));
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

// Async-signal-safe: fixed buffers, no allocation, no locks.
void append(char* buf, size_t cap, size_t& n, const char* s) {
    while (*s && n + 1 < cap) buf[n++] = *s++;
    buf[n] = 0;
}

void append_hex(char* buf, size_t cap, size_t& n, uintptr_t v) {
    char tmp[2 + 2 * sizeof v + 1];
    size_t k = sizeof tmp - 1;
    tmp[k] = 0;
    do {
        tmp[--k] = "0123456789abcdef"[v & 0xf];
        v >>= 4;
    } while (v && k > 2);
    tmp[--k] = 'x';
    tmp[--k] = '0';
    append(buf, cap, n, tmp + k);
}

void on_fatal_signal(int sig, siginfo_t* info, void* uctx) {
    size_t index = 0;
    while (index < std::size(fatal_signals) && fatal_signals[index] != sig) ++index;
    if (!g_panic_logged.exchange(true)) {
        char buf[256];
        size_t n = 0;
        buf[0] = 0;
        append(buf, sizeof buf, n, "PANIC: fatal signal ");
        append(buf, sizeof buf, n, sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
        append(buf, sizeof buf, n, " (");
        append(buf, sizeof buf, n, sigdescr_np(sig) ? sigdescr_np(sig) : "unknown");
        append(buf, sizeof buf, n, ") at address ");
        append_hex(buf, sizeof buf, n, reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr));
        filelog::write_signal_safe(buf);
    }
    // Hand over to whatever handled this signal before us.
    struct sigaction& prev = g_previous_actions[index < std::size(fatal_signals) ? index : 0];
    sigaction(sig, &prev, nullptr);
    if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
        prev.sa_sigaction(sig, info, uctx);
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
    } else {
        raise(sig);  // the default action ends the process with the right status
    }
}

}  // namespace

void install_fatal_hook() {
    g_previous_terminate = std::set_terminate(on_terminate);
    // An alternate stack lets the handler run after a stack overflow on the main thread.
    static char alt_stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    sigaltstack(&ss, nullptr);
    for (size_t i = 0; i < std::size(fatal_signals); ++i) {
        struct sigaction sa {};
        sa.sa_sigaction = on_fatal_signal;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(fatal_signals[i], &sa, &g_previous_actions[i]);
    }
}

void fatal_startup(std::string_view message) {
    g_panic_logged = true;
    filelog::write(fmt::format("PANIC: {}", message));
    std::string line = fmt::format("{}\n", message);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(fatal_exit_status);
}

}  // namespace quorlink_desktop
