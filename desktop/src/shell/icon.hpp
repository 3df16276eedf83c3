#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace quorlink_desktop::shell {
// The default window icon: 32 × 32 RGBA pixels built into the executable.
GdkPixbuf* make_window_icon();
}  // namespace quorlink_desktop::shell
