// The shell's own interfaces that the page of the window "main" may call.
// Shell calls are named "shell:{interface}.{operation}"; a call outside
// this table is refused. The application's own commands need no grant.
#pragma once

#include <string>
#include <string_view>

namespace quorlink_desktop::shell {

inline constexpr std::string_view shell_call_prefix = "shell:";

bool is_shell_call(std::string_view cmd);
bool granted(std::string_view cmd);
std::string refused_text(std::string_view cmd);
// The rejection of a name that is neither a command nor a shell call.
std::string not_found_text(std::string_view cmd);

}  // namespace quorlink_desktop::shell
