// Hostile texts: tunnel targets of many megabytes with forged log lines, and device names with
// line breaks, terminal escapes and direction marks. The start-up log stays small and holds no
// forged line; stored names stay short and escaped.

#include <gtest/gtest.h>

#include <future>

#include "attack_support.h"
#include "base/files.h"
#include "base/peer_text.h"
#include "net/send.h"
#include "session/handshake.h"
#include "store/recent.h"
#include "support/eventually.h"
#include "support/fake_clock.h"

namespace jx::attack::attack_text_test {
namespace {

constexpr std::string_view kForgedLine = "[澄岚] 伪造的日志行";

bool holds_forged_line(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (line.find("伪造的日志行") != std::string::npos && line.find("\\u000a") == std::string::npos) return true;
  }
  return false;
}

TEST(AttackTexts, HugeTunnelTargetsNeitherBloatNorForgeTheStartUpLog) {
  HostUnderAttack host(HostPermissions{false, false, false, false, false, true});
  const uint64_t before = startup_log_bytes();
  const std::string target = std::string(15u << 20, 'h') + "\n" + std::string(kForgedLine) + "\r\x1b[2J";
  // 16 opens of 15 MB each: logged raw, as once, they would write 240 MB.
  constexpr uint32_t kOpens = 16;
  for (uint32_t id = 1; id <= kOpens; ++id) {
    ASSERT_TRUE(send_message(host.attacker(), TunnelMsg{TunnelMsg::Open{id, target, 22}}).ok());
    // One at a time, so that the attacker's own queue does not hold 600 MB.
    ASSERT_TRUE(testing::eventually([&] { return host.inbox().tunnel_count() == id; })) << id;
  }
  for (const TunnelMsg& answer : host.inbox().tunnel()) {
    const auto* opened = std::get_if<TunnelMsg::Opened>(&answer.value);
    ASSERT_NE(opened, nullptr);
    EXPECT_FALSE(opened->ok);
  }
  // A target that passes its checks is logged, escaped and short.
  ASSERT_TRUE(send_message(host.attacker(), TunnelMsg{TunnelMsg::Open{100, " 127.0.0.1 ", 9}}).ok());
  ASSERT_TRUE(testing::eventually([&] { return host.inbox().tunnel_count() == kOpens + 1; }));
  EXPECT_LT(startup_log_bytes() - before, 1u << 20);
  const std::vector<std::string> lines = testing::startup_log_lines();
  EXPECT_FALSE(holds_forged_line(lines));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "handle_tunnel Open ch=100 127.0.0.1:9 allow_lan=true"), lines.end());
  EXPECT_TRUE(host.ping_answered());
}

TEST(AttackTexts, AHostileDeviceNameReachesTheHostEscapedAndIsStoredShort) {
  testing::ScopedLocalAppData app_data;
  testing::LoopbackTransports link = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  const std::string name =
      std::string(3u << 20, 'n') + "\r\n" + std::string(kForgedLine) + "\x1b[31m\xE2\x80\x8F" "cod.exe";
  const std::string hostile_id = "123456789\n" + std::string(kForgedLine);
  // Three megabytes of name through both ends: this is about the name, not the waiting limits,
  // so both ends wait generously (a loaded machine or the sanitizer build outruns the real ones).
  const uint64_t wait_seconds = testing::scaled_wait_ms(testing::kGenerousWaitMs) / 1000;
  auto host = std::async(std::launch::async, [&] {
    return host_handshake(link.host, false, 0, "pw", 320, 240, wait_seconds, machine_clock());
  });
  ASSERT_TRUE(client_handshake(link.viewer, 9, "pw", name, wait_seconds, machine_clock()).ok());
  Result<HostHandshakeResult> accepted = host.get();
  ASSERT_TRUE(accepted.ok());
  const std::string& learned = accepted->auth.device_name;
  EXPECT_LE(learned.size(), 4 * kPeerTextMaxChars);
  EXPECT_EQ(learned.find('\n'), std::string::npos);
  EXPECT_EQ(learned.find('\x1b'), std::string::npos);

  // What the host stores of the session: one short line, in the file's own format.
  const uint64_t log_before = startup_log_bytes();
  ASSERT_TRUE(add_recent_connection(hostile_id, name, "局域网", machine_clock()).ok());
  const std::vector<RecentConnection> recent = load_recent_connections();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].name, escape_peer_text(name));
  EXPECT_EQ(recent[0].device_id, "123456789\\u000a" + std::string(kForgedLine));
  Result<std::string> file = read_file(data_dir() / "recent.txt");
  ASSERT_TRUE(file.ok());
  EXPECT_LT(file->size(), 2048u);
  EXPECT_EQ(std::count(file->begin(), file->end(), '\n'), 1);
  EXPECT_LT(startup_log_bytes() - log_before, 1u << 20);
  EXPECT_FALSE(holds_forged_line(testing::startup_log_lines()));
}

}  // namespace
}  // namespace jx::attack::attack_text_test
