// This machine's device token, the one account credential that survives a
// restart: in the Secret Service (the primary copy) and mirrored in
// ~/.quorlink/device.token (0600, replaced atomically). All calls block the
// calling thread: run them off the runtime's workers (the blocking pool).
// Each keychain call runs on a short-lived thread of its own and is waited
// for at most 3 s; a late answer is dropped and touches nothing else, and a
// late call still takes effect before every call made after it. Until a
// late call returns, later calls leave the keychain to it and use the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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
// Each copy gone when it holds `token`, compared and removed in one step: a
// token stored since (a newer sign-in) is not the one the server refused.
// True when it cleared one.
bool clear_if_holding(const std::string& token);

// What keeps them in order (public for the tests): `call` runs on a thread
// of its own once every keychain call made before it has returned, and is
// waited for until `deadline`; `returned` is false when it had not returned
// by then (it still runs, in its turn). While a call that missed its
// deadline has not returned, a later call is `skipped` at once: it is not
// run, or, when it `changes` the keychain, run after the late one returns,
// in the calls' order. `at_once` runs before this returns, in the same order
// as the at_once of every other call.
struct Turn {
    std::uint64_t ticket = 0;
    bool returned = false;
    bool skipped = false;
};
Turn keychain_in_turn(std::function<void()> call, std::chrono::steady_clock::time_point deadline,
                      const std::function<void()>& at_once = {}, bool changes = true);

}  // namespace quorlink_desktop::device_creds
