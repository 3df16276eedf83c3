#include "key_source.hpp"

#include <fmt/format.h>

#include "rc_net/blocking.hpp"
#include "rc_net/http_client.hpp"
#include "server_log.hpp"

namespace rc_signal {

using rc_net::fail;

boost::asio::awaitable<rc_net::Result<std::shared_ptr<const KeySet>>> KeySource::keys_for(std::string kid) {
    std::shared_ptr<const KeySet> have;
    bool fetch = false;
    {
        std::lock_guard lock(mu_);
        have = current_;
        if (!fixed_) {
            auto now = Clock::now();
            bool stale = !fetched_ || now - *fetched_ > keep_for;
            bool unknown = !have || !have->find(kid);
            fetch = stale || (unknown && now - *fetched_ > refetch_gap);
            if (fetch) fetched_ = now;  // one fetch at a time is enough; the others use what is there
        }
    }
    if (fetch) {
        rc_net::http::Request req;
        req.method = "GET";
        req.url = url_;
        req.timeout = std::chrono::seconds(10);
        auto job = [req] { return rc_net::http::perform(req); };
        // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
        auto got = co_await rc_net::run_blocking(std::move(job));
        if (!got) {
            log_line(fmt::format("cannot fetch the identity provider's keys: {}", got.error().description));
        } else if (got->status != 200) {
            log_line(fmt::format("the identity provider's keys: HTTP {}", got->status));
        } else if (auto set = KeySet::parse(got->body); !set) {
            log_line(fmt::format("the identity provider's keys: {}", set.error().message));
        } else {
            auto fresh = std::make_shared<const KeySet>(std::move(*set));
            std::lock_guard lock(mu_);
            current_ = fresh;
            have = fresh;
        }
    }
    if (!have) co_return fail("the identity provider's keys are not available");
    co_return have;
}

}  // namespace rc_signal
