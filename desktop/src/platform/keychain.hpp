// The device token's item in the Secret Service (libsecret): attributes
// service = the bundle identifier and account = "device-token", in the
// default collection. Each call blocks its thread for as long as the
// service takes (a locked keyring may ask the user); callers bound the wait.
#pragma once

#include <optional>
#include <string>

namespace quorlink_desktop::platform::keychain {

// True when the item now holds the token.
bool store(const std::string& token);
// The item's text; none when there is no item, no Secret Service, or the
// data is not UTF-8.
std::optional<std::string> read();
// Deletes the item; every failure is ignored.
void remove();

}  // namespace quorlink_desktop::platform::keychain
