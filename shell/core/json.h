#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

// No real document nests anywhere near this deep, and the JSON library's recursive walks (dump,
// copy, compare) run out of stack on the deep values that its parser builds without complaint.
inline constexpr int kJsonNestingLimit = 256;

// Every JSON text from outside the process (files, the page, the network) is read here: as
// nlohmann::json::parse(text, callback, false) reads it, and a discarded value, too, when it
// nests deeper than kJsonNestingLimit, so that nothing ever walks such a value.
nlohmann::json parse_json(std::string_view text, const nlohmann::json::parser_callback_t& callback = nullptr);

}  // namespace shell
