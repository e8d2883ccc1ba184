// A writer of one store file through the program's own store code, for the crash-loop test.
//
//   jx_test_store_writer write FILE   brings FILE (in the data directory named by LOCALAPPDATA)
//                                     to a known state, then rewrites it for ever, alternating
//                                     between two versions; one byte goes to standard output
//                                     (never blocking) after each finished write.
//   jx_test_store_writer check FILE SCRATCH
//                                     exits 0 when FILE holds one of the two versions (or, for
//                                     the files made once, is missing or whole); otherwise prints
//                                     what it found and exits 1. SCRATCH is an empty folder used
//                                     to write the two versions for comparison.
//
// The wall clock is fixed, so that the versions do not depend on the time of day.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "connect/route_history.h"
#include "session/video_settings.h"
#include "session/viewer_device_key.h"
#include "store/identity.h"
#include "store/node_profiles.h"
#include "store/recent.h"
#include "store/security.h"
#include "store/service_list.h"
#include "store/settings.h"
#include "store/trust.h"

namespace jx {
namespace {

namespace fs = std::filesystem;

class FixedClock final : public Clock {
 public:
  int64_t monotonic_ms() override { return 0; }
  int64_t wall_ns() override { return 1'700'000'000'000'000'000; }
};

// The clock every write of this tool reads: stamps and seeds stay the same from run to run.
Clock& fixed_clock() {
  static FixedClock clock;
  return clock;
}

constexpr std::string_view kPasswords[2] = {"first-password", "second-password"};

// One store file: how it is brought to a known state, how version 0 or 1 is written, where it
// lies, and (for files whose content is not fixed) how a whole file is recognised.
struct StoreFile {
  std::function<void()> prime;
  std::function<Status(int version)> write;
  std::function<fs::path()> path;
  // Set for files made once or holding random bytes: accepts the text of a whole file.
  std::function<bool(const std::string& text)> whole;
};

NodeProfile profile(std::string name, std::string signal) {
  NodeProfile p;
  p.name = std::move(name);
  p.signals = {std::move(signal)};
  return p;
}

RouteDiagnostics route_history(int records) {
  RouteDiagnostics route;
  route.salt = 42;
  route.file_path = data_dir() / kRouteHistoryFile;
  for (int i = 0; i < records; ++i) {
    route.history.push_back(RouteRecord{"P2P", "10.0.0." + std::to_string(i + 1) + ":21116", "", std::nullopt});
  }
  return route;
}

Status write_route_history(int records) {
  save_route_history(route_history(records));
  return Ok{};
}

std::map<std::string, StoreFile> store_files() {
  std::map<std::string, StoreFile> files;
  for (std::string_view key : {kFlagLockOn, kFlagLockOnRemote, kFlagLockOnStart, kFlagLockOnMin, kFlagMinimizeToTray}) {
    files[std::string(key)] = {[key] { (void)write_flag_file(key, false); },
                               [key](int v) { return write_flag_file(key, v == 1); },
                               [key] { return flag_file_path(key); }, nullptr};
  }
  files["ui_scale"] = {[] { (void)write_ui_scale(1.0f); }, [](int v) { return write_ui_scale(v == 1 ? 1.5f : 1.0f); },
                       [] { return ui_scale_path(); }, nullptr};
  // Ten entries: the two newest swap places at every write.
  files["recent"] = {[] {
                       std::error_code ignored;
                       fs::remove(recent_file_path(), ignored);
                       for (int i = 0; i < 8; ++i) (void)add_recent_connection("3000000" + std::to_string(10 + i), "设备", "P2P", fixed_clock());
                       (void)add_recent_connection("111111111", "书房", "局域网", fixed_clock());
                       (void)add_recent_connection("222222222", "客厅", "中继", fixed_clock());
                     },
                     [](int v) {
                       return v == 1 ? add_recent_connection("111111111", "书房", "局域网", fixed_clock())
                                     : add_recent_connection("222222222", "客厅", "中继", fixed_clock());
                     },
                     [] { return recent_file_path(); }, nullptr};
  files["whitelist"] = {[] { (void)save_trusted_device("123456789", TrustRecord{}); },
                        [](int v) {
                          TrustRecord record;
                          record.permissions.input = v == 1;
                          record.permissions.files = v == 1;
                          return save_trusted_device("123456789", record);
                        },
                        [] { return whitelist_path(); }, nullptr};
  files["security"] = {[] { (void)set_security_password(kPasswords[0], fixed_clock()); },
                       [](int v) { return set_security_password(kPasswords[v], fixed_clock()); },
                       [] { return data_dir() / "security.txt"; },
                       // The salt is new at every write: a whole file is one that checks one of
                       // the two passwords.
                       [](const std::string&) {
                         return verify_security_password(kPasswords[0]) || verify_security_password(kPasswords[1]);
                       }};
  files["profiles"] = {[] {
                         std::error_code ignored;
                         fs::remove(data_dir() / "profiles.json", ignored);
                         (void)save_node_profile(profile("家里", "10.0.0.1:21116"));
                         (void)save_node_profile(profile("公司", "10.0.0.2:21116"));
                       },
                       [](int v) {
                         return v == 1 ? save_node_profile(profile("家里", "10.0.0.1:21116"))
                                       : save_node_profile(profile("公司", "10.0.0.2:21116"));
                       },
                       [] { return data_dir() / "profiles.json"; }, nullptr};
  files["service_list"] = {[] { (void)save_service_list({{"Tailscale", true, false}}); },
                           [](int v) {
                             return save_service_list({{"Tailscale", v == 1, false}, {"RustDesk", true, v == 1}});
                           },
                           [] { return data_dir() / "service_list.json"; }, nullptr};
  files["video"] = {[] { (void)save_video_settings("peer", VideoSettings{}); },
                    [](int v) {
                      VideoSettings settings;
                      settings.fps = v == 1 ? 60 : 30;
                      settings.bitrate_kbps = v == 1 ? 12'000 : 4'000;
                      return save_video_settings("peer", settings);
                    },
                    [] { return video_settings_path("peer"); }, nullptr};
  files["route_history"] = {[] { (void)write_route_history(1); }, [](int v) { return write_route_history(v + 1); },
                            [] { return data_dir() / kRouteHistoryFile; }, nullptr};
  // Made once when missing: each round removes it and makes it again.
  files["identity"] = {[] {},
                       [](int) {
                         std::error_code ignored;
                         fs::remove(identity_file_path(), ignored);
                         return load_or_create_device_id(fixed_clock()).stored;
                       },
                       [] { return identity_file_path(); },
                       [](const std::string& text) { return text == R"({"id":")" + device_id_from_nanos(1'700'000'000'000'000'000) + R"("})"; }};
  files["device_key"] = {[] {},
                         [](int) {
                           std::error_code ignored;
                           fs::remove(data_dir() / kDeviceKeyFileName, ignored);
                           Result<Key32> key = load_or_create_device_key(data_dir());
                           if (!key.ok()) return Status(key.error());
                           return Status(Ok{});
                         },
                         [] { return data_dir() / kDeviceKeyFileName; },
                         [](const std::string& text) { return text.size() == 32; }};
  return files;
}

int write_for_ever(const StoreFile& file) {
  file.prime();
  ::fcntl(1, F_SETFL, ::fcntl(1, F_GETFL) | O_NONBLOCK);
  for (int round = 0;; ++round) {
    Status written = file.write(round % 2);
    if (!written.ok()) {
      std::fprintf(stderr, "write failed: %s\n", written.error().text.c_str());
      return 1;
    }
    // The reader may be slow: a byte that does not fit is dropped, the writing goes on.
    (void)!::write(1, "w", 1);
  }
}

int check(const StoreFile& file, const fs::path& scratch) {
  const fs::path target = file.path();
  if (!fs::exists(target)) {
    if (file.whole) return 0;  // made once: not made yet
    std::printf("%s is missing\n", target.c_str());
    return 1;
  }
  Result<std::string> text = read_file(target);
  if (!text.ok()) {
    std::printf("%s\n", text.error().text.c_str());
    return 1;
  }
  if (file.whole) {
    if (file.whole(*text)) return 0;
    std::printf("%s is not whole: %zu bytes [%s]\n", target.c_str(), text->size(), text->c_str());
    return 1;
  }
  // The two versions, written by the same code into a folder of their own.
  ::setenv("LOCALAPPDATA", scratch.c_str(), 1);
  file.prime();
  std::string versions[2];
  for (int v : {0, 1}) {
    if (!file.write(v).ok()) return 2;
    versions[v] = read_file(file.path()).value_or("");
  }
  if (*text == versions[0] || *text == versions[1]) return 0;
  std::printf("%s holds neither version: %zu bytes [%s]\n", target.c_str(), text->size(), text->c_str());
  return 1;
}

}  // namespace
}  // namespace jx

int main(int argc, char** argv) {
  const std::map<std::string, jx::StoreFile> files = jx::store_files();
  if (argc < 3 || files.count(argv[2]) == 0) {
    std::fprintf(stderr, "usage: %s write FILE | check FILE SCRATCH\n", argv[0]);
    return 2;
  }
  const jx::StoreFile& file = files.at(argv[2]);
  const std::string mode = argv[1];
  if (mode == "write") return jx::write_for_ever(file);
  if (mode == "check" && argc == 4) return jx::check(file, argv[3]);
  return 2;
}
