#include "command_table.hpp"
#include "viewer/decode_thread.hpp"

namespace quorlink_desktop {

CommandList viewer_commands() {
    CommandList list;
    // The page's pull of the newest picture: raw bytes, empty when none waits.
    list.emplace_back("take_frame", Command{[](const AppHandle& h, const shell::Invocation& inv) {
                          inv.reply->resolve_bytes(take_frame(*h.state->frame_slot));
                      }, {}});
    return list;
}

}  // namespace quorlink_desktop
