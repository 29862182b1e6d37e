/*
 * Serves page files embedded in the executable: a key is found through the generated finder, its
 * brotli stream inflated, and a request path resolved through fallback keys ending at the index
 * page. HTML answers also get a content security policy carrying the page's hash sources and two
 * fresh nonces, one for scripts and one for styles.
 */
#include "shell/core/assets.h"

#include <array>

#include <brotli/decode.h>
#include <sodium.h>

namespace shell {

// Input is fed in slices of at most 4096 bytes and output drained through a 4096-byte chunk; 10000
// stored bytes go in as 4096, 4096 and 1808.
std::optional<std::vector<std::uint8_t>> inflate_brotli(std::span<const std::uint8_t> stored,
                                                        std::size_t first_capacity) {
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(first_capacity);
  std::array<std::uint8_t, 4096> chunk;
  std::size_t available_in = 0;
  const std::uint8_t* next_in = stored.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  std::size_t offset = 0;
  while (true) {
    // New input is taken only when the decoder asks for it; on NEEDS_MORE_OUTPUT the loop calls
    // again with the remaining input.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      // Input used up while the decoder still wants more means a truncated stream, which ends as a
      // failure; an empty span fails at once.
      if (offset >= stored.size()) break;
      available_in = std::min<std::size_t>(chunk.size(), stored.size() - offset);
      next_in = stored.data() + offset;
      offset += available_in;
    }
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
    // next_out has been advanced past the bytes produced, so exactly those are appended.
    out.insert(out.end(), chunk.data(), next_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS || result == BROTLI_DECODER_RESULT_ERROR) break;
  }
  BrotliDecoderDestroyInstance(decoder);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> PageAssets::get(std::string_view key) const {
  // Without a finder every key reads as missing; the compressed size seeds the output reservation.
  const PageAsset* asset = find_ ? find_(key) : nullptr;
  if (!asset) return std::nullopt;
  return inflate_brotli(asset->stored, asset->stored.size());
}

// Global sources come first, then those of every entry with this key, in table order, duplicates
// kept.
std::vector<HashSource> PageAssets::hash_sources(std::string_view page_key) const {
  std::vector<HashSource> sources(global_hashes_.begin(), global_hashes_.end());
  for (const auto& page : page_hashes_)
    if (page.page_key == page_key) sources.insert(sources.end(), page.sources.begin(), page.sources.end());
  return sources;
}

// Only a complete escape with two hex digits is decoded: "a%2Fb" gives "a/b", while "%zz" and a
// trailing "%2" are copied literally.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Suffixes are matched case-sensitively, so "app.JS" gets application/octet-stream.
std::string content_type_for(std::string_view key) {
  auto ends = [&](std::string_view suffix) { return key.ends_with(suffix); };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

// 16 random bytes in padded base64 give 24 characters; the array also holds the terminating NUL.
std::string fresh_nonce() {
  std::array<unsigned char, 16> random;
  randombytes_buf(random.data(), random.size());
  std::array<char, sodium_base64_ENCODED_LEN(16, sodium_base64_VARIANT_ORIGINAL)> text;
  sodium_bin2base64(text.data(), text.size(), random.data(), random.size(), sodium_base64_VARIANT_ORIGINAL);
  return text.data();
}

std::string policy_with_sources(std::string_view policy, const std::vector<HashSource>& hashes,
                                std::string_view script_nonce, std::string_view style_nonce) {
  std::string script_extra = " 'nonce-" + std::string(script_nonce) + "'";
  std::string style_extra = " 'nonce-" + std::string(style_nonce) + "'";
  for (const auto& hash : hashes) {
    (hash.kind == HashSource::Kind::script ? script_extra : style_extra) += " " + std::string(hash.value);
  }
  std::string out;
  bool script_seen = false, style_seen = false;
  std::size_t start = 0;
  while (start < policy.size()) {
    std::size_t end = policy.find(';', start);
    // Each directive keeps its own spacing; leading spaces are trimmed only for the name test,
    // which needs the exact name, so script-src-elem is left alone.
    std::string_view directive = policy.substr(start, end == std::string_view::npos ? end : end - start);
    std::size_t first = directive.find_first_not_of(' ');
    std::string_view trimmed = first == std::string_view::npos ? std::string_view() : directive.substr(first);
    std::string piece(directive);
    if (trimmed.starts_with("script-src ") || trimmed == "script-src") {
      piece += script_extra;
      script_seen = true;
    } else if (trimmed.starts_with("style-src ") || trimmed == "style-src") {
      piece += style_extra;
      style_seen = true;
    }
    out += piece;
    if (end == std::string_view::npos) break;
    out += ';';
    start = end + 1;
  }
  // A missing directive is appended: "default-src 'self'" with nonces N and M and no hashes gives
  // "default-src 'self'; script-src 'nonce-N'; style-src 'nonce-M'". An empty policy gives text
  // starting with "; ".
  if (!script_seen) out += "; script-src" + script_extra;
  if (!style_seen) out += "; style-src" + style_extra;
  return out;
}

std::optional<ServedAsset> serve_page_asset(const PageAssets& assets, std::string_view policy,
                                            std::string_view request_path) {
  std::string_view raw = request_path;
  // One trailing slash is removed before decoding: "/about/" becomes "about" and tries "/about",
  // "/about.html", "/about/index.html", then "/index.html".
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    std::string key = "/" + candidate;
    auto bytes = assets.get(key);
    if (!bytes) continue;
    ServedAsset served{key, std::move(*bytes), content_type_for(key), std::nullopt};
    if (served.content_type == "text/html") {
      served.content_security_policy =
          policy_with_sources(policy, assets.hash_sources(key), fresh_nonce(), fresh_nonce());
    }
    return served;
  }
  return std::nullopt;
}

}  // namespace shell
