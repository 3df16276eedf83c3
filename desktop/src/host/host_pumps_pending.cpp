// Placeholder until the host pipeline is in: a hosted session carries no video.
#include "host/host_session.hpp"

namespace quorlink_desktop {

void spawn_host_pumps_raw(boost::asio::any_io_executor, std::shared_ptr<std::atomic<std::uint64_t>>,
                          std::shared_ptr<std::atomic<std::uint32_t>>, std::shared_ptr<rc_net::Session>,
                          rc_net::IncomingReceiver) {}

}  // namespace quorlink_desktop
