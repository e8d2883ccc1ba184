#pragma once
// Strict JSON reading and compact JSON writing for the small JSON records of node profiles and
// the store's files. Pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace jx {

// Reads exactly one JSON value from `text` (space, tab, line feed and carriage return may
// surround it). Refuses, beside malformed text and invalid UTF-8, a key given twice in one
// object and nesting deeper than `max_depth` arrays and objects. The error text is an English
// description ending in "at line L column C". Never throws.
Result<nlohmann::json> parse_json_strict(std::string_view text, size_t max_depth = 128);

// " at line L column C" for the last non-white-space byte of `text` (1-based, columns count
// bytes), used to place faults found after a successful parse.
std::string json_end_position(std::string_view text);

// Appends `text` as a JSON string: '"' and '\' escaped, \b \t \n \f \r short escapes, other
// bytes below 0x20 as \u00xx (lower-case hex), everything else (non-ASCII included) unchanged.
void append_json_string(std::string& out, std::string_view text);

// A short English name of a JSON value's type for error texts ("a string", "an integer", ...).
std::string json_type_description(const nlohmann::json& value);

}  // namespace jx
