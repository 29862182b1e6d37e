#pragma once

// The in-memory backend: the test platform and a fresh in-memory plugin from each maker.

#include <memory>

#include "shell/core/backend.h"
#include "shell/testing/test_platform.h"

namespace shell::testing {

Backend test_backend(std::shared_ptr<TestPlatform> platform);

}  // namespace shell::testing
