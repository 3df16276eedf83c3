#include "command_table.hpp"

namespace quorlink_desktop {

CommandList host_commands() { return {}; }

}  // namespace quorlink_desktop
