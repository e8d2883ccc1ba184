/*
 * Parses JSON text with nlohmann under two extra rules, a nesting limit and no repeated keys
 * within an object, and provides helpers that write an escaped JSON string and name a value's
 * type. The parser callback enforces both rules by throwing StrictJsonFault, which
 * parse_json_strict turns into an Error, as it does with the library's own exceptions.
 */
#include "proto/node_json.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include "base/text.h"

namespace jx {
namespace {

// Thrown from the parser callback and caught in parse_json_strict; never leaves this file.
struct StrictJsonFault {
  std::string text;
};

std::string position_text(std::string_view text, size_t offset) {
  size_t line = 1;
  size_t column = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// nlohmann's "[json.exception.parse_error.101] parse error at line 1, column 3: ..." without
// the bracketed tag.
std::string describe_parse_error(const nlohmann::json::exception& e) {
  std::string what = e.what();
  if (!what.empty() && what.front() == '[') {
    const size_t close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return utf8_lossy(what);
}

}  // namespace

std::string json_end_position(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' ||
                     text[end - 1] == '\r')) {
    --end;
  }
  return position_text(text, end);
}

Result<nlohmann::json> parse_json_strict(std::string_view text, size_t max_depth) {
  // One key set per open object, innermost last. Arrays push none, so objects inside an array
  // still get their own set and may repeat each other's keys.
  std::vector<std::set<std::string>> open_objects;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        // depth is 0 for the outermost container. With max_depth 2, "[[1]]" passes and a third
        // level throws; with 0 only scalars are accepted.
        if (static_cast<size_t>(depth) + 1 > max_depth) {
          throw StrictJsonFault{"recursion limit exceeded"};
        }
        if (event == Event::object_start) open_objects.emplace_back();
        break;
      case Event::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Event::key: {
        const std::string& key = parsed.get_ref<const std::string&>();
        if (!open_objects.empty() && !open_objects.back().insert(key).second) {
          throw StrictJsonFault{"duplicate field `" + key + "`"};
        }
        break;
      }
      default:
        break;
    }
    // Returning false would make the parser discard the value.
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                                 /*ignore_comments=*/false);
  } catch (const StrictJsonFault& fault) {
    // StrictJsonFault carries no offset, so the position added is the end of the text, not the
    // place of the fault.
    return Error(fault.text + json_end_position(text), ErrorKind::kInvalidInput);
  } catch (const nlohmann::json::exception& e) {
    return Error(describe_parse_error(e), ErrorKind::kInvalidInput);
  } catch (const std::exception& e) {
    return Error(std::string(e.what()), ErrorKind::kInvalidInput);
  }
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test;
    // unsigned, they are copied through, which keeps UTF-8 sequences whole.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string json_type_description(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    // nlohmann stores non-negative parsed integers as unsigned and negative ones as signed; both
    // read the same here.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    case nlohmann::json::value_t::number_float: return "a floating point number";
    case nlohmann::json::value_t::array: return "a sequence";
    case nlohmann::json::value_t::object: return "a map";
    default: return "an unexpected value";
  }
}

}  // namespace jx
