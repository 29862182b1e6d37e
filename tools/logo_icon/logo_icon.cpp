// Writes the logo mark as a PNG file of one size, for the installed icons:
//   logo_icon SIZE OUT.png
#include <png.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "configuration/logo_mark.h"

int main(int argc, char** argv) {
  std::uint32_t size = 0;
  // With the wrong argument count the text is empty, so the parse fails and the check below prints
  // the usage.
  std::string_view size_text = argc == 3 ? argv[1] : "";
  auto parsed = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
  // The end-pointer test rejects trailing text such as "64px".
  if (argc != 3 || parsed.ec != std::errc() || parsed.ptr != size_text.data() + size_text.size() || size == 0 ||
      size > 4096) {
    std::fprintf(stderr, "usage: logo_icon SIZE OUT.png (SIZE 1 to 4096)\n");
    return 2;
  }
  shell::RgbaImage icon = quorvel::logo_mark(size);
  png_image image{};
  // The simplified write API reads version before anything else.
  image.version = PNG_IMAGE_VERSION;
  image.width = icon.width;
  image.height = icon.height;
  image.format = PNG_FORMAT_RGBA;
  // The row stride of 0 has libpng assume tightly packed rows of width times four bytes.
  if (!png_image_write_to_file(&image, argv[2], 0, icon.rgba.data(), 0, nullptr)) {
    std::fprintf(stderr, "logo_icon: cannot write %s: %s\n", argv[2], image.message);
    return 1;
  }
  return 0;
}
