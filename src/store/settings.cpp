/*
 * Keeps each setting as a small text file of its own in the data directory, so one damaged file
 * costs one value. A read goes from file text through trimming or parsing to a value or its
 * default; a write formats the value first and hands the text to `write_file_atomic`. Nothing is
 * cached, so each read goes to the disk again.
 */
#include "store/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/files.h"
#include "store/store_text.h"

namespace jx {

std::filesystem::path flag_file_path(std::string_view key) {
  return data_dir() / (std::string(key) + ".txt");
}

bool read_flag_file(std::string_view key, bool fallback) {
  auto text = store_detail::read_text_file(flag_file_path(key));
  if (!text) return fallback;
  return store_detail::trim_white(*text) == "1";
}

Status write_flag_file(std::string_view key, bool on) {
  return write_file_atomic(flag_file_path(key), on ? std::string_view("1") : std::string_view("0"));
}

std::filesystem::path ui_scale_path() { return data_dir() / "ui_scale.txt"; }

std::optional<float> parse_ui_scale(std::string_view text) {
  text = store_detail::trim_white(text);
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // `from_chars` takes no leading plus, so one is stripped by hand; a second sign is then refused.
  // "+1.5" gives 1.5, while "+", "++1" and "+-1" give nothing.
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                         std::chars_format::general);
  // The end check refuses trailing text such as "1.5x"; the finite check is needed because
  // `from_chars` also reads "inf" and "nan".
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return std::clamp(value, kMinUiScale, kMaxUiScale);
}

float read_ui_scale() {
  auto text = read_file(ui_scale_path());
  if (!text.ok()) return 1.0f;
  return parse_ui_scale(*text).value_or(1.0f);
}

std::string format_ui_scale(float scale) {
  // 1.13 / 0.05 is 22.6, which rounds to 23 steps and is written as "1.15".
  double v = std::isfinite(scale) ? std::round(static_cast<double>(scale) / 0.05) * 0.05 : 1.0;
  v = std::clamp(v, static_cast<double>(kMinUiScale), static_cast<double>(kMaxUiScale));
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  return ec == std::errc() ? std::string(buf, end) : std::string("1.00");
}

Status write_ui_scale(float scale) { return write_file_atomic(ui_scale_path(), format_ui_scale(scale)); }

uint64_t json_u64_field(std::string_view text, std::string_view key) {
  std::string needle = "\"";
  needle.append(key);
  needle += "\":";
  size_t pos = text.find(needle);
  if (pos == std::string_view::npos) return 0;
  std::string_view rest = text.substr(pos + needle.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                           rest.front() == '\r')) {
    rest.remove_prefix(1);
  }
  // Only the leading digits count: "12.5" gives 12, and "-3" or a quoted number gives 0.
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return 0;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, value);
  if (ec != std::errc() || end != rest.data() + digits) return 0;
  return value;
}

}  // namespace jx
