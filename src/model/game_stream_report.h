#pragma once
// What the game-streaming controller publishes for its views: the settings page's Moonlight
// section and Sunshine host card, and the session drawer's Moonlight row. A value: only the
// controller writes it, the views read the copy in `UiState::services`.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace jx {

struct MoonlightSectionReport {
  // moonlight.json was read (the first time the settings page showed); the fields below are what
  // it held, the host being the active profile's first Sunshine host when none was stored.
  bool loaded = false;
  std::string host;
  std::string app = "Desktop";
  std::string executable;
  std::string identity;  // the bound host identity; changed only by a bind
  std::string status;    // the last outcome's line; empty for none
  std::optional<std::pair<std::string, std::string>> read_result;  // (host read, identity) awaiting a bind
  bool task_running = false;  // a check, pairing or stream start has not ended yet

  bool operator==(const MoonlightSectionReport&) const = default;
};

// What one probe of the local Sunshine found.
struct SunshineProbeResult {
  std::string note;
  std::optional<uint16_t> port;
  bool executable_found = false;
  bool engine_answered = false;
  bool console_reachable = false;

  bool operator==(const SunshineProbeResult&) const = default;
};

struct SunshineCardReport {
  std::string default_install_folder;  // the first install folder holding Sunshine, else the first one
  std::string bundle_folder;           // the bundled copy's folder, or empty with `bundle_folder_error`
  std::string bundle_folder_error;

  enum class Probe : uint8_t { kNone, kRunning, kFinished, kFailed };
  Probe probe = Probe::kNone;
  SunshineProbeResult probe_result;  // kFinished
  std::string probe_error;           // kFailed

  // The bundled copy this run started: none, starting, refused (`bundle_error`), running, or
  // ended with `exit_status`.
  enum class Bundle : uint8_t { kNone, kStarting, kFailed, kRunning, kExited };
  Bundle bundle = Bundle::kNone;
  std::string bundle_error;
  int exit_status = 0;
  // The window after a start in which the card probes again until the engine answers.
  bool reprobe_open = false;

  bool operator==(const SunshineCardReport&) const = default;
};

struct GameStreamReport {
  MoonlightSectionReport moonlight;
  SunshineCardReport sunshine;
  bool session_job_running = false;  // the session's Moonlight job has not ended yet

  bool operator==(const GameStreamReport&) const = default;
};

}  // namespace jx
