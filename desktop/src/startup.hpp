// The process entry of quorlink: options, log, fatal hook, launch lines,
// diagnostics, plugins, state, dispatcher, setup hook, the shell and its loop.
#pragma once

#include <functional>

#include "app.hpp"
#include "shell/context.hpp"
#include "shell/embedded.hpp"
#include "shell/shell.hpp"

namespace quorlink_desktop {

struct StartOptions {
    // The page's files: the embedded table in the product.
    shell::FileSource files;
    // Tried before the application's commands; only test hosts set it.
    std::function<bool(const AppHandle&, shell::Invocation&)> extra_commands;
    // Changes the build-time context before the shell is built; only test hosts set it.
    std::function<void(shell::Context&)> adjust_context;
};

// Never returns while the window is open; gives the process's exit status.
int main_entry(int argc, char** argv, StartOptions options);

// Starts the tasks that run for the life of the process; never fails.
void setup_hook(const AppHandle& handle);

}  // namespace quorlink_desktop
