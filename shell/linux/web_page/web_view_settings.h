#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>

namespace shell::gtk {

// Where the kernel lists its DRM devices; tests point both at folders of their own.
struct GpuProbe {
  std::filesystem::path render_nodes = "/dev/dri";
  std::filesystem::path drm_class = "/sys/class/drm";
  // LIBGL_ALWAYS_SOFTWARE: the user asked Mesa to draw on the CPU.
  bool software_requested = false;
};

// A GPU that can composite: a DRM render node whose kernel driver draws in hardware (not vgem
// or vkms, which only hand out buffers), unless software GL was asked for.
bool has_gpu(const GpuProbe& probe);
GpuProbe gpu_probe_of_this_system();

// Without a GPU, WebKit's own switch for painting without compositing, so that its UI process
// does not load a GL driver at the first web context only to find software GL. Called before
// any thread runs (it sets the environment) and only where the user has not chosen: returns
// the variable it set, which launched applications should not inherit.
std::optional<std::string> paint_without_compositing_unless_gpu(bool gpu);

// What a small panel of one page asks of WebKit, in one place: a web context without the
// caches of a browser whose processes release memory early, and views that composite on the
// GPU only where there is one (with software GL, any animation makes the compositor redraw the
// whole view at the display's frame rate).
WebKitWebContext* new_panel_web_context(WebKitWebsiteDataManager* manager);
void apply_panel_view_settings(WebKitSettings* settings, bool gpu);
// Whether WebKit composites the views with these settings: it then draws each frame anew.
// Without compositing (no GPU, or the user's WEBKIT_DISABLE_COMPOSITING_MODE, which WebKit
// answers with this policy too) WebKitGTK 2.50 keeps the page's pixels in a store of its own
// and blends each repainted part over what the store held: a translucent pixel (a shadow, a
// fading card) darkens at each repaint, and one that the page clears keeps what it showed.
bool composites_every_frame(WebKitSettings* settings);

}  // namespace shell::gtk
