#pragma once

// The desktop portal (xdg-desktop-portal) on the session bus: its settings (the colour scheme)
// and its global shortcuts.

namespace shell::gtk {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

}  // namespace shell::gtk
