#pragma once
// Set-up shared by the real-program tests whose instances meet through the test signal node:
// data folders filled before a program starts (a node profile, a viewer's identity and device
// key, the host's trust in that key) and the node's registry read back.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/files.h"
#include "program_under_x.h"
#include "crypto/device_proof.h"
#include "proto/node_profile.h"
#include "session/viewer_device_key.h"
#include "store/identity.h"
#include "store/trust.h"
#include "support/eventually.h"
#include "support/signal_node.h"
#include "support/test_env.h"

namespace jx::testing {

// Runs `write` with the data folder of the program living in `home` (made, private) as this
// process's own.
template <typename F>
void in_data_folder(const std::filesystem::path& home, F&& write) {
  ScopedEnv data_root("LOCALAPPDATA", (home / "data").string());
  std::filesystem::create_directories(data_dir());
  std::filesystem::permissions(home / "data", std::filesystem::perms::owner_all);
  std::filesystem::permissions(data_dir(), std::filesystem::perms::owner_all);
  write();
}

// A profile naming only `node`, in the data folder of the program living in `home`.
inline void write_node_profile(const std::filesystem::path& home, const std::string& node) {
  in_data_folder(home, [&] {
    NodeProfile profile;
    profile.name = "测试节点";
    profile.signals = {node};
    std::string text = "[";
    serialize_node_profile(profile, text);
    text += "]";
    std::ofstream(data_dir() / "profiles.json", std::ios::binary) << text;
  });
}

// The device ID the program living in `home` keeps ("" before it has written one).
inline std::string device_id_of(const std::filesystem::path& home) {
  return json_string_field(read_text(home / "data" / "chenglan-remote" / "identity.json"), "id").value_or("");
}

// Waits until node 0 of `nodes` lists `id` as registered.
inline bool registered_on_node(SignalNodeProcess& nodes, const std::string& id) {
  return eventually([&] {
    for (const std::string& entry : nodes.registrations(0)) {
      if (entry.rfind(id, 0) == 0) return true;
    }
    return false;
  });
}

// Waits until node 0 of `nodes` lists the host `id` as registered, and has the node name that
// host's data port on loopback in every accepted answer it passes on, as a node on the internet
// names the address it sees the host at. Without it a viewer learns the port only from the host's
// reply to its data-port query, which it waits 0.4 s for before it dials what the answer named: on
// a loaded machine the reply can come later, and with no relay the session never starts.
inline bool host_registered_on_node(SignalNodeProcess& nodes, const std::string& id,
                                    const std::filesystem::path& host_home) {
  if (!registered_on_node(nodes, id)) return false;
  std::string port;
  if (!eventually([&] { return !(port = data_port_from_log(host_home)).empty(); })) return false;
  return nodes.command_and_wait("candidates 0 127.0.0.1:" + port, starts_with("ok")).has_value();
}

// Gives the program living in `viewer_home` the device ID `viewer_id` and a device key, and
// stores that device in the data folder of the program living in `host_home` as trusted with
// `rights` and the key bound, as an earlier accepted session would have left them. Returns the
// viewer's public key.
inline Key32 trust_viewer_key(const std::filesystem::path& host_home, const std::filesystem::path& viewer_home,
                              const std::string& viewer_id, const HostPermissions& rights) {
  Key32 key{};
  in_data_folder(viewer_home, [&] {
    std::ofstream(identity_file_path()) << "{\"id\":\"" << viewer_id << "\"}";
    Result<Key32> seed = load_or_create_device_key(data_dir());
    EXPECT_TRUE(seed.ok()) << seed.error().text;
    if (seed.ok()) key = sign_device_proof(seed.value(), Key32{}).public_key;
  });
  in_data_folder(host_home, [&] { EXPECT_TRUE(save_trusted_device(viewer_id, TrustRecord{rights, key}).ok()); });
  return key;
}

// How often `part` occurs in `text`, without overlaps.
inline size_t occurrences(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace jx::testing
