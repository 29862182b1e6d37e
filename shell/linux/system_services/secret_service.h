#pragma once

#include <memory>

#include "shell/core/plugins.h"

namespace shell::gtk {

// The Secret Service (org.freedesktop.secrets) through libsecret: one item per (service,
// account) in the default collection, with those two as its attributes.
std::unique_ptr<SecretStore> make_secret_service_store();

}  // namespace shell::gtk
