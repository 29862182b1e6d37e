#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Unicode scalar values of valid UTF-8; none when the bytes are not UTF-8.
std::optional<std::u32string> decode_utf8_strict(std::string_view bytes);
// Each maximal invalid subpart becomes one U+FFFD, as the WHATWG decoder does.
std::string decode_utf8_lossy(std::string_view bytes);
std::string encode_utf8(std::u32string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// True for bytes that are not UTF-8, and for text with a control character (C0, DEL, C1) or
// White_Space anywhere.
bool has_control_or_white_space(std::string_view utf8);
// White_Space removed from both ends of UTF-8 text.
std::string trim_white_space(std::string_view utf8);

}  // namespace quorvel
