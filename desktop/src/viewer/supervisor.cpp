#include "viewer/supervisor.hpp"

namespace quorlink_desktop {

void spawn_viewer_supervisor(const AppHandle&, std::shared_ptr<rc_net::Session>, SupervisorSchedule) {}

}  // namespace quorlink_desktop
