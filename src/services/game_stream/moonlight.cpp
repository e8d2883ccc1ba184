/*
 * Stores the viewer's Moonlight settings and turns a pair or stream request into a started
 * process. launch_moonlight drives the second half: it checks the host, has find_moonlight choose
 * the program, prepares the client folder, gets the command line from moonlight_arguments and
 * hands everything to programs.launch. It takes host and executable as parameters and does not
 * load the settings file. Loading falls back to defaults, while the other steps that can fail
 * return an Error.
 */
#include "services/game_stream/moonlight.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "proto/endpoint.h"
#include "services/game_stream/serverinfo.h"

namespace jx {
namespace {

namespace fs = std::filesystem;

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

// U+0000 to U+001F and U+007F to U+009F, read from UTF-8 (C1 controls are two bytes: C2 80-9F).
bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // C2 85 is a C1 control and is caught; C2 A0 is a no-break space and passes. A lone byte in
    // 80-9F is not tested, since it also occurs inside longer characters.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

MoonlightSettings load_moonlight_settings(const fs::path& data_dir) {
  MoonlightSettings settings;
  auto text = read_file(data_dir / kMoonlightSettingsFile);
  if (!text.ok()) return settings;
  const nlohmann::json value = nlohmann::json::parse(text.value(), nullptr, false);
  if (!value.is_object()) return settings;
  auto member = [&](const char* key, std::string& out) {
    const auto it = value.find(key);
    // A missing or mistyped member leaves the default in place, but a stored empty string counts:
    // "app" saved as "" loads as "", not as "Desktop".
    if (it != value.end() && it->is_string()) out = it->get<std::string>();
  };
  // Read as they are written: the texts saving trims come back trimmed, so settings that load
  // save and load again unchanged.
  auto trimmed_member = [&](const char* key, std::string& out) {
    member(key, out);
    out = trimmed(out);
  };
  trimmed_member("host", settings.host);
  trimmed_member("app", settings.app);
  trimmed_member("executable", settings.executable);
  member("identity", settings.identity);
  return settings;
}

Status save_moonlight_settings(const fs::path& data_dir, const MoonlightSettings& settings) {
  std::error_code error;
  fs::create_directories(data_dir, error);
  if (error) return Error(format_text(kMoonlightSaveFailed, {error.message()}), ErrorKind::kIo);
  nlohmann::ordered_json value;
  value["host"] = trimmed(settings.host);
  value["app"] = trimmed(settings.app);
  value["executable"] = trimmed(settings.executable);
  value["identity"] = settings.identity;
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Status written = write_file_atomic(data_dir / kMoonlightSettingsFile, text);
  if (!written.ok()) return Error(format_text(kMoonlightSaveFailed, {written.error().text}), ErrorKind::kIo);
  return Ok{};
}

// Scales the aspect until its larger part is the long edge, with each side rounded to an even
// number: adding m before dividing by 2m rounds half the side, and doubling makes it even. For
// 1366 at 16:9, m is 16, the width is 2 * (21872 / 32) = 1366 and the height 2 * (12310 / 32) =
// 768. A long edge of 0 gives 2x2.
std::string moonlight_resolution(uint16_t long_edge, std::optional<MoonlightAspect> aspect) {
  uint64_t w = 16;
  uint64_t h = 9;
  if (aspect && aspect->width != 0 && aspect->height != 0) {
    w = aspect->width;
    h = aspect->height;
  }
  const uint64_t m = std::max(w, h);
  const uint64_t e = long_edge;
  const uint64_t width = 2 * std::max<uint64_t>(1, (w * e + m) / (2 * m));
  const uint64_t height = 2 * std::max<uint64_t>(1, (h * e + m) / (2 * m));
  return std::to_string(width) + "x" + std::to_string(height);
}

Result<fs::path> find_moonlight(std::string_view configured, const GameStreamPrograms& programs) {
  const std::string path = trimmed(configured);
  // A configured path is final: when it fails a test the call returns an error and does not go on
  // to the automatic search.
  if (!path.empty()) {
    const fs::path chosen(path);
    if (!chosen.is_absolute() || !equals_ignoring_case(chosen.filename().string(), kMoonlightProgram) ||
        !is_regular_file_at(chosen)) {
      return Error(kMoonlightPathInvalid, ErrorKind::kInvalidInput);
    }
    return chosen;
  }
  // Failing to learn the program's folder only skips this place; the install folders are still
  // tried, in their order.
  if (auto dir = program_dir_of(programs); dir.ok()) {
    const fs::path bundled = dir.value() / "engines" / "Moonlight" / kMoonlightProgram;
    if (is_regular_file_at(bundled)) return bundled;
  }
  for (const fs::path& folder : programs.install_dirs) {
    const fs::path installed = folder / kMoonlightProgram;
    if (is_regular_file_at(installed)) return installed;
  }
  return Error(kMoonlightNotFound, ErrorKind::kNotFound);
}

Result<std::vector<std::string>> moonlight_arguments(std::string_view host_text, const MoonlightLaunchRequest& request) {
  const std::string host = trimmed(host_text);
  if (std::holds_alternative<MoonlightPair>(request)) return std::vector<std::string>{"pair", host};
  const MoonlightStream& stream = std::get<MoonlightStream>(request);
  const std::string app = trimmed(stream.app);
  // The name becomes an argument of its own, so one that begins with '-' could be read as an
  // option.
  if (app.empty() || app.front() == '-' || has_control_character(app)) {
    return Error(kMoonlightAppInvalid, ErrorKind::kInvalidInput);
  }
  return std::vector<std::string>{"stream",    host,
                                  app,         "--resolution",
                                  moonlight_resolution(stream.long_edge, stream.aspect),
                                  "--bitrate", std::to_string(stream.bitrate_kbps),
                                  "--fps",     std::to_string(stream.fps)};
}

Status launch_moonlight(std::string_view executable, std::string_view host_text, const MoonlightLaunchRequest& request,
                        const GameStreamPrograms& programs) {
  const std::string host = trimmed(host_text);
  // Host and program are settled before the folder is created, so either error leaves the disk as
  // it was. The app name is checked later, once folder and marker exist.
  if (!parse_endpoint(host, kSunshineHttpPort)) return Error(kMoonlightHostInvalid, ErrorKind::kInvalidInput);
  JX_ASSIGN_OR_RETURN(const fs::path program, find_moonlight(executable, programs));

  const fs::path folder = data_dir_of(programs) / kMoonlightClientFolder;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return Error(format_text(kMoonlightFolderFailed, {error.message()}), ErrorKind::kIo);
  // Without O_TRUNC an existing marker keeps its content; O_CREAT makes an empty one when there is
  // none.
  const int marker = ::open((folder / "portable.dat").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (marker < 0) return Error(format_text(kMoonlightFolderFailed, {std::system_category().message(errno)}), ErrorKind::kIo);
  ::close(marker);

  JX_ASSIGN_OR_RETURN(std::vector<std::string> arguments, moonlight_arguments(host, request));
  LaunchSpec spec;
  spec.program = program.string();
  spec.arguments = std::move(arguments);
  spec.working_directory = folder.string();
  auto started = programs.launch(spec);
  if (!started.ok()) return Error(format_text(kMoonlightStartFailed, {started.error().text}), ErrorKind::kIo);
  return Ok{};
}

}  // namespace jx
