#include "shell/grants.hpp"

#include <array>

#include <fmt/format.h>

namespace quorlink_desktop::shell {

namespace {

constexpr std::string_view grants[] = {
    // application information
    "plugin:app|name", "plugin:app|version", "plugin:app|identifier", "plugin:app|bundle_type",
    "plugin:app|shell_version", "plugin:app|supports_multiple_windows", "plugin:app|register_listener",
    "plugin:app|remove_listener",
    // events
    "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
    // window: queries, toggling maximized, setting full-screen
    "plugin:window|title", "plugin:window|theme", "plugin:window|scale_factor", "plugin:window|inner_position",
    "plugin:window|outer_position", "plugin:window|inner_size", "plugin:window|outer_size",
    "plugin:window|current_monitor", "plugin:window|primary_monitor", "plugin:window|available_monitors",
    "plugin:window|monitor_from_point", "plugin:window|cursor_position", "plugin:window|activity_name",
    "plugin:window|scene_identifier", "plugin:window|get_all_windows", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
    "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
    "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
    "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|toggle_maximize",
    "plugin:window|set_fullscreen",
    // webview
    "plugin:webview|get_all_webviews", "plugin:webview|webview_position", "plugin:webview|webview_size",
    "plugin:webview|internal_toggle_devtools",
    // path
    "plugin:path|resolve", "plugin:path|resolve_directory", "plugin:path|join", "plugin:path|normalize",
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    // image
    "plugin:image|new", "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|rgba",
    "plugin:image|size",
    // menu
    "plugin:menu|new", "plugin:menu|create_default", "plugin:menu|append", "plugin:menu|prepend",
    "plugin:menu|insert", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|items", "plugin:menu|get",
    "plugin:menu|text", "plugin:menu|set_text", "plugin:menu|is_enabled", "plugin:menu|set_enabled",
    "plugin:menu|is_checked", "plugin:menu|set_checked", "plugin:menu|set_accelerator", "plugin:menu|set_icon",
    "plugin:menu|popup", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_windows_menu_for_nsapp",
    // tray
    "plugin:tray|new", "plugin:tray|get_by_id", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_title", "plugin:tray|set_tooltip", "plugin:tray|set_visible", "plugin:tray|set_temp_dir_path",
    // resources
    "plugin:resources|close",
    // process
    "plugin:process|exit", "plugin:process|restart",
    // update
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
    "plugin:updater|download_and_install",
    // launch at login: nothing
};

}  // namespace

bool is_shell_call(std::string_view cmd) { return cmd.starts_with(shell_call_prefix); }

bool granted(std::string_view cmd) {
    for (auto g : grants)
        if (g == cmd) return true;
    return false;
}

std::string refused_text(std::string_view cmd) {
    return fmt::format("{} not allowed: the window \"main\" has no grant for it", cmd);
}

std::string not_found_text(std::string_view cmd) { return fmt::format("Command {} not found", cmd); }

}  // namespace quorlink_desktop::shell
