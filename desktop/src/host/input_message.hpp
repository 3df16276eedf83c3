// The viewer's input messages that reach the host's input thread; fields as
// the data channel carries them.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace quorlink_desktop::host {

struct MouseInput {
    double x = 0;  // fraction of the picture, 0 left .. 1 right
    double y = 0;  // 0 top .. 1 bottom
    std::string kind;    // "move", "drag", "down", "up"
    std::string button;  // "right"; anything else is the left button
};
struct KeyInput {
    std::uint16_t code = 0;  // macOS virtual key code
    bool down = false;
};
struct ScrollInput {
    std::int32_t dx = 0;  // lines as the page counts them
    std::int32_t dy = 0;
};
struct TextInput {
    std::string s;  // UTF-8
};
using InputMessage = std::variant<MouseInput, KeyInput, ScrollInput, TextInput>;

}  // namespace quorlink_desktop::host
