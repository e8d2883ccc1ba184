// Attacks through the session tools: a flood of file offers that would take every descriptor
// (both directions), and a megabyte of input for a shell that does not read.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "attack_support.h"
#include "net/send.h"
#include "session/file_transfer_receive.h"
#include "session/remote_terminal.h"
#include "session/viewer_session.h"
#include "support/fake_clock.h"

namespace jx::attack::attack_tools_test {
namespace {

constexpr uint64_t kOffers = 1000;
// Descriptors the session may add for incoming files, with room for its own few.
constexpr size_t kDescriptorSlack = kMaxIncomingFiles + 16;

TEST(AttackTools, FileOfferFloodAgainstTheHostHoldsAtMostSixteenFiles) {
  HostUnderAttack host(HostPermissions{false, false, true, false, false, false});
  // The first picture shows the session is up, so the descriptors it opened to get that far are
  // part of the baseline and not charged to the flood.
  ASSERT_TRUE(host.pictures_keep_coming(1));
  const size_t before = open_descriptors();
  size_t most = before;
  for (uint64_t id = 1; id <= kOffers; ++id) {
    ASSERT_TRUE(send_message(host.attacker(), FileOffer{id, "flood-" + std::to_string(id) + ".bin", 1u << 20}).ok());
    // Counting walks a directory, so it is done on every 50th offer, 20 times in all.
    if (id % 50 == 0) most = std::max(most, open_descriptors());
  }
  // Refused offers must be acknowledged too: 1,000 offers need 1,000 acks, whatever their verdict.
  ASSERT_TRUE(testing::eventually([&] { return host.inbox().file_acks().size() == kOffers; }, 20'000));
  most = std::max(most, open_descriptors());
  EXPECT_LE(most, before + kDescriptorSlack);
  size_t accepted = 0;
  // No file data is ever sent, so no accepted offer can complete and free its place for a later
  // one; the accepted total therefore has to equal the limit exactly.
  for (const FileAck& ack : host.inbox().file_acks()) accepted += ack.ok ? 1 : 0;
  EXPECT_EQ(accepted, kMaxIncomingFiles);
  // The session still serves: pings, pictures, and a new listener on a fresh descriptor.
  EXPECT_TRUE(host.ping_answered());
  EXPECT_TRUE(host.pictures_keep_coming(3));
  EXPECT_TRUE(TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0)).ok());
}

// The roles are swapped here: the viewer session is under test and the test itself holds the host
// end. There is no AttackerInbox or reader thread, so acks wait in the inbound queue until the
// loop further down drains them.
TEST(AttackTools, FileOfferFloodAgainstTheViewerHoldsAtMostSixteenFiles) {
  testing::ScopedLocalAppData app_data;
  testing::TempDir downloads;
  FileTransferHub hub{machine_clock()};
  testing::LoopbackTransports link = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  ViewerContext context;
  context.clock = &machine_clock();
  context.tools = make_viewer_session_tools(hub, downloads.path());
  Transport hostile_host = std::move(link.host);
  std::unique_ptr<ViewerSession> viewer = ViewerSession::start(std::move(link.viewer), std::move(context)).value();
  const size_t before = open_descriptors();
  size_t most = before;
  for (uint64_t id = 1; id <= kOffers; ++id) {
    ASSERT_TRUE(send_message(hostile_host.sender(), FileOffer{id, "from-host.bin", 1u << 20}).ok());
    if (id % 50 == 0) most = std::max(most, open_descriptors());
  }
  // Declared outside the lambda because eventually() calls it repeatedly and each call adds only
  // the frames that arrived since the last one.
  size_t acks = 0, accepted = 0;
  ASSERT_TRUE(testing::eventually([&] {
    for (Received<Frame> got = hostile_host.inbound().try_recv(); got.ok(); got = hostile_host.inbound().try_recv()) {
      if (got.value->kind != MessageKind::kFileAck) continue;
      ++acks;
      if (Result<FileAck> ack = parse_file_ack(got.value->body); ack.ok() && ack->ok) ++accepted;
    }
    return acks == kOffers;
  }, 20'000));
  most = std::max(most, open_descriptors());
  EXPECT_LE(most, before + kDescriptorSlack);
  EXPECT_EQ(accepted, kMaxIncomingFiles);
  EXPECT_FALSE(viewer->stopped());
  viewer.reset();
  // The baseline was taken with the viewer running, so once it is destroyed the count may not
  // exceed that figure; an incoming file left open could push it over.
  EXPECT_LE(open_descriptors(), before);
}

// A shell that takes its terminal raw and never reads it.
class DeafShell {
 public:
  DeafShell() {
    const std::string script = (dir_.path() / "deaf-shell").string();
    // The temporary stream closes at the end of this statement, so the script is complete before
    // anything runs it. The ready line is printed only after stty has switched the terminal to
    // raw, and exec then replaces the shell with a sleep that reads no input and lasts 60 seconds,
    // which bounds how long a test can rely on it.
    std::ofstream(script) << "#!/bin/sh\nstty raw -echo\necho deaf-ready\nexec sleep 60\n";
    ::chmod(script.c_str(), 0700);
    if (const char* old = std::getenv("SHELL")) old_ = old;
    ::setenv("SHELL", script.c_str(), 1);
  }
  // SHELL belongs to the whole process, so it is put back for later tests. An empty old_ means it
  // was unset or empty before, and either way it ends up unset.
  ~DeafShell() { old_.empty() ? ::unsetenv("SHELL") : ::setenv("SHELL", old_.c_str(), 1); }

 private:
  testing::TempDir dir_;
  std::string old_;
};

// Output is joined before searching because the marker may arrive split over two messages, as in
// "deaf-" and "ready".
bool output_holds(HostUnderAttack& host, std::string_view marker) {
  std::string text;
  for (const TerminalMsg& message : host.inbox().terminal()) {
    if (const auto* output = std::get_if<TerminalMsg::Output>(&message.value)) text.append(as_text(output->data));
  }
  return text.find(marker) != std::string::npos;
}

std::optional<std::string> close_reason(HostUnderAttack& host) {
  for (const TerminalMsg& message : host.inbox().terminal()) {
    if (const auto* close = std::get_if<TerminalMsg::Close>(&message.value)) return close->reason;
  }
  return std::nullopt;
}

TEST(AttackTools, AMegabyteForAShellThatDoesNotReadLeavesVideoFlowing) {
  DeafShell deaf;
  HostUnderAttack host(HostPermissions{false, false, false, true, false, false});
  ASSERT_TRUE(send_message(host.attacker(), TerminalMsg{TerminalMsg::Open{80, 24}}).ok());
  ASSERT_TRUE(testing::eventually([&] { return output_holds(host, "deaf-ready"); }, 10'000));
  // One megabyte in the pieces a terminal bridge sends.
  for (size_t sent = 0; sent < 1'000'000; sent += 16'384) {
    // The loop runs 62 times, so 62 * 16,384 = 1,015,808 bytes are sent.
    ASSERT_TRUE(send_message(host.attacker(), TerminalMsg{TerminalMsg::Input{Bytes(16'384, 'x')}}).ok());
  }
  EXPECT_TRUE(host.ping_answered());
  EXPECT_TRUE(host.pictures_keep_coming(10));
  // Checked after the ping, which was queued behind the input, so the host has had the whole first
  // megabyte to react to.
  EXPECT_FALSE(close_reason(host).has_value());
  // More than the shell's input may hold: the terminal ends and says why; the session goes on.
  for (size_t sent = 0; sent < 1'000'000; sent += 16'384) {
    // Brings the total to 2,031,616 bytes. The sends must keep succeeding even if the terminal
    // closes midway, since only the terminal may end, not the connection.
    ASSERT_TRUE(send_message(host.attacker(), TerminalMsg{TerminalMsg::Input{Bytes(16'384, 'y')}}).ok());
  }
  ASSERT_TRUE(testing::eventually([&] { return close_reason(host).has_value(); }, 10'000));
  EXPECT_EQ(close_reason(host), kTerminalInputOverflow);
  EXPECT_TRUE(host.pictures_keep_coming(10));
  EXPECT_TRUE(host.session_running());
}

}  // namespace
}  // namespace jx::attack::attack_tools_test
