#pragma once

#include <string>

#include "shell/core/context.h"

namespace quorvel {

// The service's origin: secure scheme, no path, no trailing slash.
std::string service_base_url();

// PEM text of an extra trusted CA (dev and test builds), empty in production.
std::string extra_trusted_ca();

// The whole generated configuration. Called once, on the configuration thread.
shell::AppContext build_app_context(const shell::PageAssets& assets);

}  // namespace quorvel

// The page table made from the page build (generated at build time).
const shell::PageAssets& quorvel_page_assets();
