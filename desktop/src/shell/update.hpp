// The update plugin: the manifest from the configured HTTPS endpoint, the
// package downloaded and checked against the configured minisign key before
// anything is installed, and an atomic replace of the executable.
//
// Manifest (JSON): {"version": "0.2.18", "notes": "...", "pub_date": "...",
//   "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// where "signature" is the minisign signature file (or its base64) of the
// package, and the package is the new executable. The signature's trusted
// comment names what was signed: "quorlink {version} {platform}"
// (scripts/sign-update writes it), so that an older package's genuine
// signature cannot be offered as a newer version.
//
// Every function blocks (network, disk): run them off the GTK thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <rc_net/error.hpp>

namespace quorlink_desktop::shell::update {

inline constexpr std::string_view platform_key = "linux-x86_64";

struct Settings {
    std::string endpoint;         // HTTPS URL of the manifest
    std::string pubkey;           // minisign public key (build setting)
    std::string current_version;  // offers must be newer than this
};

struct Offer {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;
    std::string signature;
};

// Nothing when the offered version is not newer.
rc_net::Result<std::optional<Offer>> check(const Settings& s);

// event: "Started" {contentLength}, "Progress" {chunkLength}, "Finished" {}.
using Progress = std::function<void(std::string_view event, const nlohmann::ordered_json& data)>;

// The trusted comment a package of `version` for this platform is signed with.
std::string signed_comment_for(std::string_view version);

// Downloads the package and verifies its signature and that the signature's
// trusted comment names the offered version and platform; the bytes only then.
rc_net::Result<std::vector<std::uint8_t>> download(const Settings& s, const Offer& offer, const Progress& progress);

// Replaces target with the package in one rename (temporary file beside it, fsync).
rc_net::Result<void> install(const std::vector<std::uint8_t>& package, const std::filesystem::path& target);

// When this user cannot replace the executable at `exe` in place (it or its
// folder is not writable, as with an installed package), the text saying that
// updates come from the package manager; none when the updater may install.
std::optional<std::string> package_managed(const std::filesystem::path& exe);

// -1, 0, 1; dotted numeric versions with an optional leading "v".
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace quorlink_desktop::shell::update
