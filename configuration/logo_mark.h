#pragma once

#include <cstdint>

#include "shell/core/context.h"

namespace quorvel {

// The app's logo mark (a ring with a hand at twelve o'clock) on a transparent ground, at any
// size: the window icon and the installed icons are all drawn from this one artwork.
shell::RgbaImage logo_mark(std::uint32_t size);

}  // namespace quorvel
