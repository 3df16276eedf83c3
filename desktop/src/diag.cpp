#include "diag.hpp"

#include "config.hpp"
#include "filelog.hpp"

namespace quorlink_desktop {

namespace {
bool env_says_diag() {
    auto v = env_text("RC_DIAG");
    return v && trim(*v) == "1";
}
}  // namespace

bool diag_compute() { return env_says_diag() || filelog::marker_on("diag.on"); }

bool diag_on() {
    static const bool on = diag_compute();  // thread-safe first call; later callers wait for it
    return on;
}

std::string_view diag_reason() { return env_says_diag() ? "RC_DIAG=1" : "diag.on marker"; }

}  // namespace quorlink_desktop
