#include "command_table.hpp"

namespace quorlink_desktop {

CommandList viewer_commands() { return {}; }

}  // namespace quorlink_desktop
