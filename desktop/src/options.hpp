// Command-line options only set environment variables; main applies them
// first thing, before GTK or any thread can read the environment.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <rc_net/error.hpp>

namespace quorlink_desktop {

struct CommandLine {
    enum class Action { run, help, version };
    Action action = Action::run;
    // The environment assignments the options ask for, in order.
    std::vector<std::pair<std::string, std::string>> assignments;
};

// The arguments after the program name. "--help" or "--version" ends the
// reading (the rest is not looked at). Refused, with a message naming it: an
// argument that is no option of the program, and a valued option given last
// without its value.
rc_net::Result<CommandLine> parse_options(std::span<const std::string> args);

// The usage text of --help, also shown after a refused argument.
std::string usage_text();
// The line --version prints.
std::string version_text();

// setenv() for each assignment (later ones win). For --help and --version
// it prints the text to standard output, for a refused argument the message
// and the usage to standard error, and gives the exit status the process
// ends with (0, or 2 for a refused argument); none when the program runs.
std::optional<int> apply_options(int argc, char** argv);

}  // namespace quorlink_desktop
