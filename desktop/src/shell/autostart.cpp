#include "shell/autostart.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include <rc_net/atomic_file.hpp>
#include "build_info.hpp"

namespace quorlink_desktop::shell {

namespace fs = std::filesystem;
using rc_net::fail;

std::optional<fs::path> AutostartFile::entry_path() {
    // XDG: a relative XDG_CONFIG_HOME is invalid and must be ignored.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x) / "autostart" / "quorlink.desktop";
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    return fs::path(home) / ".config" / "autostart" / "quorlink.desktop";
}

rc_net::Result<std::string> AutostartFile::entry_text(const fs::path& exe) {
    const std::string& p = exe.native();
    for (unsigned char c : p)
        if (c < 0x20 || c == 0x7f) return fail("the program's path {} cannot go into an autostart entry", p);
    // Desktop Entry Exec quoting: the argument in double quotes with " ` $ \ escaped,
    // then the string-level escape doubles every backslash; % is doubled for field codes.
    std::string quoted = "\"";
    for (char c : p) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string exec;
    for (char c : quoted) {
        if (c == '\\') exec += "\\\\";
        else if (c == '%') exec += "%%";
        else exec += c;
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + std::string(build::product) + "\n"
           "Exec=" + exec + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

rc_net::Result<void> AutostartFile::enable() {
    auto path = entry_path();
    if (!path) return fail("no home directory");
    auto text = entry_text(exe_);
    if (!text) return std::unexpected(text.error());
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return fail("cannot create {}: {}", path->parent_path().string(), ec.message());
    return rc_net::write_file_atomic(*path, *text, 0644);
}

rc_net::Result<void> AutostartFile::disable() {
    auto path = entry_path();
    if (!path) return fail("no home directory");
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec) return fail("cannot remove {}: {}", path->string(), ec.message());
    return {};
}

bool AutostartFile::is_enabled() {
    auto path = entry_path();
    std::error_code ec;
    return path && fs::exists(*path, ec);
}

}  // namespace quorlink_desktop::shell
