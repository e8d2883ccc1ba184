#pragma once
// The settings page's "Moonlight 串流" section. The section only draws and records what the
// user asked for in `MoonlightSectionState::request`; the frame update serves the request
// (saving, starting the worker threads) after the page was drawn. Workers report through the
// state's task slot, which the next frame takes without waiting. Main thread only.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/node_profile.h"
#include "proto/video_request.h"
#include "views/view_state.h"

namespace jx {

inline constexpr const char* kMoonlightDownloadUrl = "https://moonlight-stream.org/";

// What one Moonlight worker ended with.
struct MoonlightTaskOutcome {
  enum class Kind : uint8_t { kError, kLaunched, kIdentityRead };
  Kind kind = Kind::kError;
  std::string text;  // kError: the message
  std::string host;  // kIdentityRead
  std::string identity;
};

// A slot a worker fills once. Thread-safe.
template <typename T>
class FilledOnce {
 public:
  void fill(T value) {
    std::lock_guard lock(mu_);
    if (!value_) value_ = std::move(value);
  }
  std::optional<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

// Filled once by a Moonlight worker thread; read by the section.
using MoonlightTaskSlot = FilledOnce<MoonlightTaskOutcome>;

struct MoonlightSectionState {
  bool loaded = false;  // set by the frame update once moonlight.json was read
  std::string host;
  std::string app = "Desktop";
  std::string executable;
  std::string identity;
  std::string status;
  std::optional<std::pair<std::string, std::string>> read_result;  // (host read, identity)
  std::shared_ptr<MoonlightTaskSlot> task;

  // What the user asked for in this frame; the frame update serves it and clears it.
  enum class Request : uint8_t { kNone, kCheck, kBind, kSave, kPair, kStream, kOpenDownload };
  Request request = Request::kNone;
};

// The active profile's route-policy mode text ("automatic" without a profile).
std::string active_policy_mode(const std::vector<NodeProfile>& profiles);

// "{} 返回 {}。请与受信 Sunshine 主机核对。" for a read result.
std::string moonlight_read_result_line(const std::string& host, const std::string& identity);

// Draws the section for the active profile (the first of `profiles`) and the picture settings
// being edited. Takes a finished task's outcome first.
void moonlight_settings_section(ViewState& vs, MoonlightSectionState& state, const std::vector<NodeProfile>& profiles,
                                const VideoRequest& video);

}  // namespace jx
