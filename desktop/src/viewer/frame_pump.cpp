#include "viewer/frame_pump.hpp"

namespace quorlink_desktop {

void spawn_frame_pump(boost::asio::any_io_executor, std::shared_ptr<rc_net::Session>, rc_net::IncomingReceiver,
                      std::shared_ptr<JpegFrameSlot>) {}

}  // namespace quorlink_desktop
