// Browser sign-in with the identity provider: OAuth 2.0 authorization code
// for native applications, with a loopback redirect to 127.0.0.1 and PKCE
// (S256). The consent page opens in the user's browser; the browser's
// redirect comes back to a listener of ours; the code is exchanged for
// tokens at the provider's token endpoint and only the ID token is kept.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <rc_net/error.hpp>

namespace quorlink_desktop::google_auth {

// Where the flow goes; the product fills it from the settings.
struct FlowSettings {
    std::string auth_endpoint;   // the consent page
    std::string token_endpoint;  // the code exchange
    std::string opener;          // the program that opens a URL in the browser
    std::chrono::seconds redirect_wait{300};
    std::chrono::seconds exchange_wait{30};
};
FlowSettings settings_from_environment();

// The flow: the ID token, or the step's text (the command prefixes
// "Google sign-in failed: "). Waits at most redirect_wait for the browser.
boost::asio::awaitable<rc_net::Result<std::string>> run_loopback_flow(std::string client_id,
                                                                       std::optional<std::string> client_secret,
                                                                       FlowSettings settings);

// Verifier (32 random bytes) and its S256 challenge, both base64url without padding.
std::pair<std::string, std::string> gen_pkce();
std::string build_auth_url(std::string_view endpoint, std::string_view client_id, std::string_view redirect_uri,
                           std::string_view challenge, std::string_view state);
// Percent-encoding of one query value: A–Z a–z 0–9 - . _ ~ stay, every other byte is %XX.
std::string q(std::string_view s);
// "+" is a blank, %XX a byte; a bad escape leaves "%"; invalid UTF-8 is replaced.
std::string urldecode(std::string_view s);
std::vector<std::pair<std::string, std::string>> token_form(std::string_view code, std::string_view client_id,
                                                            const std::optional<std::string>& client_secret,
                                                            std::string_view redirect_uri,
                                                            std::string_view verifier);
// The code and state of the browser's request, each empty when it carries none.
struct Redirect {
    std::string code;
    std::string state;
};
Redirect parse_redirect(std::string_view request_bytes);

// What the browser is shown once the redirect arrived.
std::string reply_page();

}  // namespace quorlink_desktop::google_auth
