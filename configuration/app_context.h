#pragma once

#include <string>
#include <string_view>

#include "shell/core/context.h"

namespace quorvel {

// The service's origin: secure scheme, no path, no trailing slash.
std::string service_base_url();

// PEM text of an extra trusted CA (dev and test builds), empty in production.
std::string extra_trusted_ca();

// The package version of this build (the CMake value QUORVEL_VERSION).
std::string_view package_version();

// The whole generated configuration. Called once, on the configuration thread. The executable
// names its version: the dev build's quorvel-next is the same app with a higher one.
shell::AppContext build_app_context(const shell::PageAssets& assets, std::string_view version = package_version());

}  // namespace quorvel

// The page table made from the page build (generated at build time).
const shell::PageAssets& quorvel_page_assets();
