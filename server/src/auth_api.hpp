// rc-signal's account half over HTTP: the eight POST /auth/* endpoints the
// program calls, with JSON bodies of string values, and the stand-in
// identity provider under /idp/ when it runs. Every other request is
// answered 404.
//
// Runs on the server's thread, like the rendezvous it asks about online devices.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "accounts.hpp"
#include "http_answer.hpp"
#include "id_token.hpp"
#include "key_source.hpp"
#include "signal_server.hpp"
#include "stand_in_idp.hpp"

namespace rc_signal {

class Rendezvous;

class AuthApi {
public:
    AuthApi(const SignInOptions& opts, Accounts& accounts, Rendezvous& rendezvous);
    ~AuthApi();

    boost::asio::awaitable<HttpAnswer> handle(HttpRequest req);

    StandInIdp* stand_in() { return idp_.get(); }

private:
    boost::asio::awaitable<HttpAnswer> route(std::string path, HttpRequest req);
    // Waits, without holding the thread, until the changes made so far are in the store.
    boost::asio::awaitable<void> saved();
    // The claims of a valid ID token, or the answer to give instead.
    boost::asio::awaitable<std::expected<IdClaims, HttpAnswer>> identity(std::string jwt);

    const SignInOptions& opts_;
    Accounts& accounts_;
    Rendezvous& rendezvous_;
    std::unique_ptr<StandInIdp> idp_;
    std::unique_ptr<KeySource> keys_;
    IdTokenRules rules_;
};

}  // namespace rc_signal
