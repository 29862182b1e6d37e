/*
 * Decodes UTF-8 one scalar at a time through decode_one, which both decoders share: the strict one
 * gives up on the first invalid sequence, while the lossy one writes one U+FFFD per invalid
 * subpart and goes on. encode_utf8 turns scalars back into bytes. The white-space checks and the
 * trim run on the strict decoding.
 */
#include "src/shared/text.h"

namespace quorvel {

namespace {

// Decodes one scalar at `i`; returns the number of bytes of the maximal subpart when invalid.
struct Step {
  bool valid;
  char32_t value;
  std::size_t length;
};

// Lead bytes C0, C1 and F5 and above are rejected outright. The narrowed second-byte ranges after
// E0, ED, F0 and F4 reject overlong forms, surrogates and values above U+10FFFF.
Step decode_one(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {true, b0, 1};
  std::size_t need;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {false, 0, 1};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // A sequence cut short by the end of the input is invalid, and its length k covers only the
    // bytes already read.
    if (i + k >= s.size()) return {false, 0, k};
    unsigned char b = byte(i + k);
    // For example, E0 80 fails here at k=1, because 80 is below A0. Only the lead byte is
    // consumed, and 80 is decoded next on its own.
    if (b < lo || b > hi) return {false, 0, k};
    // Only the second byte has the narrowed range; every later continuation byte takes the full
    // 80..BF.
    lo = 0x80, hi = 0xBF;
    value = (value << 6) | (b & 0x3F);
  }
  return {true, value, need + 1};
}

}  // namespace

std::optional<std::u32string> decode_utf8_strict(std::string_view bytes) {
  std::u32string out;
  for (std::size_t i = 0; i < bytes.size();) {
    Step step = decode_one(bytes, i);
    if (!step.valid) return std::nullopt;
    out.push_back(step.value);
    i += step.length;
  }
  return out;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Step step = decode_one(bytes, i);
    // Valid sequences are copied as they stand rather than re-encoded.
    if (step.valid) out.append(bytes.substr(i, step.length));
    else out.append("\xEF\xBF\xBD");
    i += step.length;
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    // The byte count follows the scalar's size: one below 0x80, two below 0x800, three below
    // 0x10000, otherwise four.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool has_control_or_white_space(std::string_view utf8) {
  auto text = decode_utf8_strict(utf8);
  // Bytes that are not UTF-8 count as containing such a character.
  if (!text) return true;
  for (char32_t c : *text)
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || is_white_space(c)) return true;
  return false;
}

std::string trim_white_space(std::string_view utf8) {
  auto text = decode_utf8_strict(utf8);
  // Input that is not UTF-8 comes back unchanged and untrimmed.
  if (!text) return std::string(utf8);
  std::size_t start = 0, end = text->size();
  while (start < end && is_white_space((*text)[start])) ++start;
  while (end > start && is_white_space((*text)[end - 1])) --end;
  return encode_utf8(std::u32string_view(*text).substr(start, end - start));
}

}  // namespace quorvel
