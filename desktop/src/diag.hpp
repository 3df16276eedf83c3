// The process-wide diagnostics switch, decided at its first call.
#pragma once

#include <string_view>

namespace quorlink_desktop {

// RC_DIAG trimmed equals "1", or the "diag.on" marker in the default log folder.
bool diag_on();

// Why diagnostics are on: "RC_DIAG=1" or "diag.on marker".
std::string_view diag_reason();

// The computation behind diag_on(), without the once-per-process memo.
bool diag_compute();

}  // namespace quorlink_desktop
