#pragma once

namespace quorlink_desktop::shell {
// The script placed in the page at document start: the global object
// window.__QUORLINK__ with the command bridge, events, the window, the
// application information, process and update interfaces.
extern const char* const bridge_script;
}  // namespace quorlink_desktop::shell
