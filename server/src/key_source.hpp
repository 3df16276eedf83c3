// Where the account half finds the keys that sign ID tokens: the identity
// provider's published key set, fetched over HTTPS, kept for an hour and
// fetched again early when a token names a key the set lacks (providers
// rotate keys); or a fixed set (the stand-in's).
//
// Thread safe; a fetch runs on the blocking pool, never on the caller's thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "id_token.hpp"

namespace rc_signal {

class KeySource {
public:
    explicit KeySource(std::string url) : url_(std::move(url)) {}
    explicit KeySource(KeySet fixed) : current_(std::make_shared<const KeySet>(std::move(fixed))), fixed_(true) {}

    // The set to check a token signed with `kid`; an error when none can be had.
    boost::asio::awaitable<rc_net::Result<std::shared_ptr<const KeySet>>> keys_for(std::string kid);

private:
    using Clock = std::chrono::steady_clock;
    static constexpr auto keep_for = std::chrono::hours(1);
    // An unknown key id fetches again at most this often.
    static constexpr auto refetch_gap = std::chrono::minutes(1);

    std::string url_;
    std::mutex mu_;
    std::shared_ptr<const KeySet> current_;
    bool fixed_ = false;
    std::optional<Clock::time_point> fetched_;
};

}  // namespace rc_signal
