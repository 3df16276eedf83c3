// Command-line options only set environment variables; main applies them
// first thing, before GTK or any thread can read the environment.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quorlink_desktop {

// The assignments that the arguments after the program name ask for, in
// order. Unknown arguments and a valued option without its value are skipped.
std::vector<std::pair<std::string, std::string>> parse_options(std::span<const std::string> args);

// setenv() for each assignment (later ones win).
void apply_options(int argc, char** argv);

}  // namespace quorlink_desktop
