#include "shell/linux/web_page/web_view_settings.h"

#include <glib.h>

#include <array>
#include <cstring>
#include <string_view>
#include <system_error>

namespace shell::gtk {

namespace {

// Kernel drivers that give a render node without drawing anything themselves.
constexpr std::array<std::string_view, 2> kBufferOnlyDrivers{"vgem", "vkms"};
constexpr const char* kCompositingSwitch = "WEBKIT_DISABLE_COMPOSITING_MODE";

// The web process starts releasing caches at a third of this and works harder at half; the
// panel's page needs far less than a browser's default share of the machine.
constexpr guint kWebProcessMemoryLimitMiB = 100;
// Each check reads the web process's whole /proc/self/smaps (some 1,400 mappings: 20 to 40 ms of
// CPU) and, above a third of the limit, releases caches again; WebKit's every 30 s made it the
// hidden panel's largest cost. The page's memory moves slowly, so a check every two minutes.
constexpr double kWebProcessMemoryCheckSeconds = 120;

bool draws(std::string_view kernel_driver) {
  for (std::string_view buffer_only : kBufferOnlyDrivers)
    if (kernel_driver == buffer_only) return false;
  return !kernel_driver.empty();
}

}  // namespace

bool has_gpu(const GpuProbe& probe) {
  if (probe.software_requested) return false;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(probe.render_nodes, error)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("renderD")) continue;
    std::error_code unreadable;
    std::filesystem::path driver = std::filesystem::read_symlink(probe.drm_class / name / "device" / "driver", unreadable);
    if (!unreadable && draws(driver.filename().string())) return true;
  }
  return false;
}

GpuProbe gpu_probe_of_this_system() {
  const char* software = g_getenv("LIBGL_ALWAYS_SOFTWARE");
  return GpuProbe{.software_requested = software && *software && std::strcmp(software, "0") != 0};
}

std::optional<std::string> paint_without_compositing_unless_gpu(bool gpu) {
  if (gpu || g_getenv(kCompositingSwitch)) return std::nullopt;
  g_setenv(kCompositingSwitch, "1", FALSE);
  return kCompositingSwitch;
}

WebKitWebContext* new_panel_web_context(WebKitWebsiteDataManager* manager) {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, kWebProcessMemoryLimitMiB);
  webkit_memory_pressure_settings_set_poll_interval(memory, kWebProcessMemoryCheckSeconds);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                  "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

void apply_panel_view_settings(WebKitSettings* settings, bool gpu) {
  if (gpu) return;
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

bool composites_every_frame(WebKitSettings* settings) {
  // ON_DEMAND composites only the pages that ask for it, and paints the others as without.
  return webkit_settings_get_hardware_acceleration_policy(settings) == WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
}

}  // namespace shell::gtk
