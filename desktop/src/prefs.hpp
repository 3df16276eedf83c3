// The user's choices in ~/.quorlink/prefs.json. No state in memory: every
// reader loads the file, every writer saves the whole record.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <rc_net/error.hpp>

namespace quorlink_desktop::prefs {

struct Prefs {
    bool auto_available = false;
    bool autostart = false;
    std::string device_nickname;

    bool operator==(const Prefs&) const = default;
};

// HOME/.quorlink, the folder of the preferences and the device token; none without HOME.
std::optional<std::filesystem::path> config_dir();
// Makes the folder and its missing parents; the folder itself is made 0700,
// whoever makes it first, since the device token lives there too, and an
// existing one of ours that others may enter is narrowed to 0700.
rc_net::Result<void> make_config_dir(const std::filesystem::path& dir);

// HOME/.quorlink/prefs.json; none without HOME.
std::optional<std::filesystem::path> path();

// Never fails: anything but a well-formed object of the right types (no
// duplicate keys, nothing after it) gives the defaults.
Prefs load();
Prefs parse(std::string_view text);

// Errors: "no config dir" without HOME; the folder's or the file's error.
// The file is replaced atomically.
rc_net::Result<void> save(const Prefs& p);

// The file's text: pretty-printed, keys in order, no final line feed.
std::string serialize(const Prefs& p);

// Compact JSON for the page, keys in order.
nlohmann::ordered_json to_json(const Prefs& p);

}  // namespace quorlink_desktop::prefs
