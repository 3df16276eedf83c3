// Key codes as viewers send them (macOS virtual key codes) and text
// characters, as X keysyms.
#pragma once

#include <cstdint>

namespace quorlink_desktop::platform {

// The X keysym of a virtual key code; 0 (NoSymbol) for a code that has no
// key here. Command maps to Super, Option to Alt.
std::uint32_t keysym_for_mac_keycode(std::uint16_t code);

// The keysym that types code point `cp`: Latin-1 characters are their own
// keysym, others 0x01000000 + cp; line ends and tab become Return and Tab.
// 0 for other control characters, surrogates and values beyond Unicode.
std::uint32_t keysym_for_codepoint(char32_t cp);

}  // namespace quorlink_desktop::platform
