// The session slot of App and the teardown of everything per connection.
#include "app.hpp"
#include "commands.hpp"

#include <rc_net/session.hpp>

namespace quorlink_desktop {

bool session_active(App& app) {
    auto s = app.session.get();
    return s && !s->is_closed();
}

boost::asio::awaitable<void> replace_session(App& app, std::shared_ptr<rc_net::Session> session) {
    auto old = app.session.replace(std::move(session));
    if (!old) co_return;
    // The new session is visible from here on; the old one closes outside the lock.
    (void)co_await old->close();
}

boost::asio::awaitable<void> net_stop(App& app) {
    // Each field is taken alone, released before the next one.
    app.reconnect.take();
    app.device_ticket.take();
    app.host_gen->fetch_add(1);  // a running host pipeline stops on the changed generation
    if (auto tx = app.cancel.take()) tx->fire();
    app.pending_device.take();  // releasing it closes its signaling socket
    app.device_ws.take();       // releasing the guard ends the keepalive and closes the socket
    if (auto s = app.session.take()) (void)co_await s->close();
}

}  // namespace quorlink_desktop
