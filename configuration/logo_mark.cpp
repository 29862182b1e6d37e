#include "configuration/logo_mark.h"

#include <cmath>

namespace quorvel {

namespace {

// The artwork on a 32-unit square: a ring between radii 10.5 and 14.5 around the centre, and a
// hand 3 units wide from the centre 8.5 units up.
constexpr double kDesignSize = 32;
constexpr std::uint8_t kRed = 0x4f, kGreen = 0x46, kBlue = 0xe5;

bool inside_mark(double x, double y) {
  double dx = x - kDesignSize / 2, dy = y - kDesignSize / 2;
  double r = std::sqrt(dx * dx + dy * dy);
  bool ring = r >= 10.5 && r <= 14.5;
  bool hand = std::abs(dx) <= 1.5 && dy <= 0 && dy >= -8.5;
  return ring || hand;
}

}  // namespace

shell::RgbaImage logo_mark(std::uint32_t size) {
  // Each pixel's alpha is the share of its 4×4 sample points inside the mark: smooth edges at
  // every size, and one colour, so straight alpha needs no un-premultiplying.
  constexpr int kSamples = 4;
  shell::RgbaImage image{size, size, std::vector<std::uint8_t>(std::size_t{size} * size * 4, 0)};
  double unit = kDesignSize / size;
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      int covered = 0;
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx)
          covered += inside_mark((x + (sx + 0.5) / kSamples) * unit, (y + (sy + 0.5) / kSamples) * unit);
      if (covered == 0) continue;
      std::uint8_t* pixel = &image.rgba[(std::size_t{y} * size + x) * 4];
      pixel[0] = kRed, pixel[1] = kGreen, pixel[2] = kBlue;
      pixel[3] = static_cast<std::uint8_t>((covered * 255 + kSamples * kSamples / 2) / (kSamples * kSamples));
    }
  }
  return image;
}

}  // namespace quorvel
