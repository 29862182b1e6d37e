/*
 * Builds tray menu items, compares menus field by field and decodes PNG icons into RGBA pixels
 * with libpng's simplified API.
 */
#include "shell/core/tray.h"

#include <png.h>

namespace shell {

MenuItem MenuItem::item(std::string id, std::string text, bool enabled, std::string accelerator) {
  return {Kind::normal, std::move(id), std::move(text), enabled, false, std::move(accelerator)};
}

MenuItem MenuItem::check_item(std::string id, std::string text, bool enabled, bool checked) {
  return {Kind::check, std::move(id), std::move(text), enabled, checked, {}};
}

MenuItem MenuItem::separator() { return {Kind::separator, {}, {}, true, false, {}}; }

// Order matters: equal menus have the same length and, at each index, items that agree on all six
// fields.
bool Menu::operator==(const Menu& other) const {
  if (items.size() != other.items.size()) return false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& a = items[i];
    const auto& b = other.items[i];
    if (a.kind != b.kind || a.id != b.id || a.text != b.text || a.enabled != b.enabled ||
        a.checked != b.checked || a.accelerator != b.accelerator)
      return false;
  }
  return true;
}

// The header is read first and then the format is set to RGBA, so libpng converts every input to
// four bytes per pixel. Example: a 16×16 icon gives PNG_IMAGE_SIZE 16·16·4 = 1024 bytes, with row
// stride 0 meaning tightly packed rows.
Result<RgbaImage> decode_png(std::span<const std::uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
    return fail(std::string("the icon is not a PNG image: ") + image.message);
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    // The message lives inside `image`, so it is copied before png_image_free releases it.
    std::string message = image.message;
    png_image_free(&image);
    return fail("the icon cannot be decoded: " + message);
  }
  return out;
}

}  // namespace shell
