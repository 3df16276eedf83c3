// Launch at login as an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart)/quorlink.desktop.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "shell/shell.hpp"

namespace quorlink_desktop::shell {

class AutostartFile : public LaunchAtLogin {
public:
    // exe: the executable path taken at start-up; no extra arguments.
    explicit AutostartFile(std::filesystem::path exe) : exe_(std::move(exe)) {}
    rc_net::Result<void> enable() override;   // writes the entry atomically
    rc_net::Result<void> disable() override;  // removes it (absent is fine)
    bool is_enabled() override;

    static std::optional<std::filesystem::path> entry_path();
    // The entry's text for an executable path; error for paths an entry cannot carry.
    static rc_net::Result<std::string> entry_text(const std::filesystem::path& exe);

private:
    std::filesystem::path exe_;
};

}  // namespace quorlink_desktop::shell
