#include "shell/grants.hpp"

#include <array>

#include <fmt/format.h>

namespace quorlink_desktop::shell {

namespace {

constexpr std::string_view grants[] = {
    // application information
    "shell:app.name", "shell:app.version", "shell:app.identifier", "shell:app.bundle_type",
    "shell:app.shell_version", "shell:app.supports_multiple_windows", "shell:app.register_listener",
    "shell:app.remove_listener",
    // events
    "shell:event.listen", "shell:event.unlisten", "shell:event.emit", "shell:event.emit_to",
    // window: queries, toggling maximized, setting full-screen
    "shell:window.title", "shell:window.theme", "shell:window.scale_factor", "shell:window.inner_position",
    "shell:window.outer_position", "shell:window.inner_size", "shell:window.outer_size",
    "shell:window.current_monitor", "shell:window.primary_monitor", "shell:window.available_monitors",
    "shell:window.monitor_from_point", "shell:window.cursor_position", "shell:window.activity_name",
    "shell:window.scene_identifier", "shell:window.list_windows", "shell:window.is_always_on_top",
    "shell:window.is_closable", "shell:window.is_decorated", "shell:window.is_enabled",
    "shell:window.is_focused", "shell:window.is_fullscreen", "shell:window.is_maximizable",
    "shell:window.is_maximized", "shell:window.is_minimizable", "shell:window.is_minimized",
    "shell:window.is_resizable", "shell:window.is_visible", "shell:window.toggle_maximize",
    "shell:window.set_fullscreen",
    // webview
    "shell:webview.list_webviews", "shell:webview.webview_position", "shell:webview.webview_size",
    "shell:webview.toggle_devtools",
    // path
    "shell:path.resolve", "shell:path.resolve_directory", "shell:path.join", "shell:path.normalize",
    "shell:path.basename", "shell:path.dirname", "shell:path.extname", "shell:path.is_absolute",
    // image
    "shell:image.new", "shell:image.from_bytes", "shell:image.from_path", "shell:image.rgba",
    "shell:image.size",
    // menu
    "shell:menu.new", "shell:menu.create_default", "shell:menu.append", "shell:menu.prepend",
    "shell:menu.insert", "shell:menu.remove", "shell:menu.remove_at", "shell:menu.items", "shell:menu.get",
    "shell:menu.text", "shell:menu.set_text", "shell:menu.is_enabled", "shell:menu.set_enabled",
    "shell:menu.is_checked", "shell:menu.set_checked", "shell:menu.set_accelerator", "shell:menu.set_icon",
    "shell:menu.popup", "shell:menu.set_as_app_menu", "shell:menu.set_as_window_menu",
    "shell:menu.set_as_help_menu", "shell:menu.set_as_windows_menu",
    // tray
    "shell:tray.new", "shell:tray.get_by_id", "shell:tray.remove_by_id", "shell:tray.set_icon",
    "shell:tray.set_icon_as_template", "shell:tray.set_menu", "shell:tray.set_show_menu_on_left_click",
    "shell:tray.set_title", "shell:tray.set_tooltip", "shell:tray.set_visible", "shell:tray.set_temp_dir_path",
    // resources
    "shell:resources.close",
    // process
    "shell:process.exit", "shell:process.restart",
    // update
    "shell:updater.check", "shell:updater.download", "shell:updater.install",
    "shell:updater.download_and_install",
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
