#include "platform/keymap.hpp"

#include <X11/keysym.h>

#include <array>
#include <utility>

namespace quorlink_desktop::platform {

namespace {

struct KeyEntry {
    std::uint16_t code;
    std::uint32_t keysym;
};

constexpr KeyEntry key_table[] = {
    {0, XK_a},           {1, XK_s},          {2, XK_d},           {3, XK_f},          {4, XK_h},
    {5, XK_g},           {6, XK_z},          {7, XK_x},           {8, XK_c},          {9, XK_v},
    {11, XK_b},          {12, XK_q},         {13, XK_w},          {14, XK_e},         {15, XK_r},
    {16, XK_y},          {17, XK_t},         {18, XK_1},          {19, XK_2},         {20, XK_3},
    {21, XK_4},          {22, XK_6},         {23, XK_5},          {24, XK_equal},     {25, XK_9},
    {26, XK_7},          {27, XK_minus},     {28, XK_8},          {29, XK_0},         {30, XK_bracketright},
    {31, XK_o},          {32, XK_u},         {33, XK_bracketleft}, {34, XK_i},        {35, XK_p},
    {36, XK_Return},     {37, XK_l},         {38, XK_j},          {39, XK_apostrophe}, {40, XK_k},
    {41, XK_semicolon},  {42, XK_backslash}, {43, XK_comma},      {44, XK_slash},     {45, XK_n},
    {46, XK_m},          {47, XK_period},    {48, XK_Tab},        {49, XK_space},     {50, XK_grave},
    {51, XK_BackSpace},  {53, XK_Escape},    {54, XK_Super_R},    {55, XK_Super_L},   {56, XK_Shift_L},
    {57, XK_Caps_Lock},  {58, XK_Alt_L},     {59, XK_Control_L},  {60, XK_Shift_R},   {61, XK_Alt_R},
    {62, XK_Control_R},  {123, XK_Left},     {124, XK_Right},     {125, XK_Down},     {126, XK_Up},
};
static_assert(std::size(key_table) == 65);

constexpr auto make_lookup() {
    std::array<std::uint32_t, 128> t{};
    for (auto e : key_table) t[e.code] = e.keysym;
    return t;
}
constexpr auto lookup = make_lookup();

}  // namespace

std::uint32_t keysym_for_mac_keycode(std::uint16_t code) { return code < lookup.size() ? lookup[code] : 0; }

std::uint32_t keysym_for_codepoint(char32_t cp) {
    if (cp == U'\n' || cp == U'\r') return XK_Return;
    if (cp == U'\t') return XK_Tab;
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return 0;
    if (cp <= 0xff) return cp;
    if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return 0;
    return 0x01000000 + cp;
}

}  // namespace quorlink_desktop::platform
