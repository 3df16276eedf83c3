// The command surface of the page: the dispatcher and the shell's own
// command bodies.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <rc_net/error.hpp>

#include "app.hpp"
#include "prefs.hpp"
#include "shell/shell.hpp"

namespace quorlink_desktop {

// Runs or starts the named command and answers through inv.reply. False when
// the name is no command of the program (the caller then rejects the call
// with "Command {name} not found"). Commands answered inside the call run on the calling
// thread; the others become tasks on the runtime. The viewer's input commands
// check their arguments inside the call; their sends then run one after
// another on the runtime, in call order.
bool invoke_handler(const AppHandle& handle, shell::Invocation inv);

// Bodies of the shell's own commands.
nlohmann::ordered_json engine_status(App& app);
rc_net::Result<std::string> set_device_nickname(std::string_view name);
prefs::Prefs prefs_get();
rc_net::Result<void> prefs_set(const AppHandle& handle, bool auto_available, bool autostart);
void viewer_log(std::string_view line);

// True while App.session holds a session that is not closed.
bool session_active(App& app);

// Longest stored nickname, in characters.
inline constexpr size_t nickname_max_chars = 40;

}  // namespace quorlink_desktop
