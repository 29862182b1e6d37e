#pragma once

#include <string_view>

namespace quorvel {

// The Debian CA bundle as it stood when the app was built (PEM).
std::string_view embedded_ca_bundle();

}  // namespace quorvel
