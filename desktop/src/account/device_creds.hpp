// This machine's device token, the one account credential that survives a
// restart: in the Secret Service (the primary copy) and mirrored in
// ~/.quorlink/device.token (0600, replaced atomically). All calls block the
// calling thread: run them off the runtime's workers (the blocking pool).
// Each keychain call runs on a short-lived thread of its own and is waited
// for at most 3 s; a late answer is dropped and touches nothing else.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <rc_net/error.hpp>

namespace quorlink_desktop::device_creds {

inline constexpr std::chrono::seconds keychain_wait{3};

std::optional<std::filesystem::path> token_path();
// The token file alone; "no config dir" without HOME.
rc_net::Result<void> write_file(const std::string& token);
// True when the keychain or the file (or both) took the token.
bool store(const std::string& token);
// The keychain's token (mirrored into the file), else the file's, trimmed;
// none when neither holds one.
std::optional<std::string> load();
// Both copies gone; failures ignored.
void clear();

}  // namespace quorlink_desktop::device_creds
