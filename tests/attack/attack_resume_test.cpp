// Attacks on the resume of a dropped session. The signal node that carried the viewer's request
// knows its password and chooses the resume token it hands out, so after any drop a hostile node
// can grant the host a resume of its own and send a second client of its own to the relay with
// the token's keyed text. The host is the real connection manager; the hostile node's grant is
// handed to it as the node link would, and the relay is a listener of the test's own behind
// which the second client (or the returning viewer) answers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "attack_support.h"
#include "base/thread.h"
#include "base/files.h"
#include "connect/device_key_proof.h"
#include "connect/host_relay.h"
#include "connect/host_start.h"
#include "connect/route_history.h"
#include "connect_test_util.h"
#include "crypto/derive.h"
#include "crypto/device_proof.h"
#include "net/relay_pairing.h"
#include "net/send.h"
#include "net/socket.h"
#include "platform/clipboard.h"
#include "platform/cursor_source.h"
#include "platform/input_injector.h"
#include "platform/screen_capturer.h"
#include "session/handshake.h"
#include "store/security.h"
#include "support/connection_manager_access.h"

namespace jx::attack::attack_resume_test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHostId = "555555555";
constexpr std::string_view kViewerId = "123456789";
constexpr std::string_view kViewerName = "书房";
constexpr uint64_t kSession = 4242;
constexpr std::string_view kPassword = "pw";
// The approved viewer's device key, and the second client's.
constexpr Key32 kViewerSeed{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
constexpr Key32 kAttackerSeed{42, 42, 42};

// How the client behind the relay answers the host's device-key challenge.
enum class Answer {
  kViewersKey,       // the approved viewer itself: it holds its key
  kOwnKey,           // a client with a key of its own
  kReplayedProof,    // the viewer's proof from the first session, seen on the wire
  kNothing,          // no answer at all
};

Control::DeviceProof proof_for(const Key32& seed, const Key32& challenge) {
  return sign_device_proof(seed, paired_host_digest(challenge, kHostId, kSession));
}

// Reads what the host sends on `transport` until `stop` is set or the connection closes, answers
// device-key challenges as `answer` says and counts pictures and pongs.
class ClientEnd {
 public:
  ClientEnd(Transport& transport, Answer answer, std::optional<Control::DeviceProof> replay = std::nullopt)
      : transport_(transport), answer_(answer), replay_(std::move(replay)) {
    thread_ = std::thread([this] { run(); });
  }
  ~ClientEnd() {
    stop_ = true;
    thread_.join();
  }
  uint64_t pictures() const { return pictures_.load(); }
  uint64_t pongs() const { return pongs_.load(); }
  uint64_t challenges() const { return challenges_.load(); }
  // The last proof this end sent.
  std::optional<Control::DeviceProof> sent_proof() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Sends a ping and waits for its pong: everything sent before it has been read by the host.
  bool round_trip() {
    const uint64_t before = pongs_.load();
    if (!send_message(transport_.sender(), Control{Control::Ping{before + 1}}).ok()) return false;
    return testing::eventually([&] { return pongs_.load() > before; });
  }

 private:
  void run() {
    while (!stop_.load()) {
      Received<Frame> frame = transport_.inbound().recv_for(20ms);
      if (frame.status == RecvStatus::kDisconnected) return;
      if (!frame.ok()) continue;
      if (frame.value->kind == MessageKind::kVideo) pictures_ += 1;
      if (frame.value->kind != MessageKind::kControl) continue;
      Result<Control> control = parse_control(frame.value->body);
      if (!control.ok()) continue;
      if (std::holds_alternative<Control::Pong>(control->value)) pongs_ += 1;
      if (const auto* challenge = std::get_if<Control::ProofChallenge>(&control->value)) {
        challenges_ += 1;
        answer(challenge->challenge);
      }
    }
  }
  void answer(const Key32& challenge) {
    std::optional<Control::DeviceProof> proof;
    switch (answer_) {
      case Answer::kViewersKey: proof = proof_for(kViewerSeed, challenge); break;
      case Answer::kOwnKey: proof = proof_for(kAttackerSeed, challenge); break;
      case Answer::kReplayedProof: proof = replay_; break;
      case Answer::kNothing: break;
    }
    if (!proof) return;
    {
      std::lock_guard lock(mutex_);
      sent_ = proof;
    }
    (void)send_message(transport_.sender(), Control{*proof});
    (void)send_message(transport_.sender(), Control{Control::Ready{}});
  }

  Transport& transport_;
  const Answer answer_;
  const std::optional<Control::DeviceProof> replay_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> pictures_{0};
  std::atomic<uint64_t> pongs_{0};
  std::atomic<uint64_t> challenges_{0};
  std::mutex mutex_;
  std::optional<Control::DeviceProof> sent_;
  std::thread thread_;
};

// The relay the grant names: takes the host's pairing, then the client's handshake with the
// resume token's keyed text runs on the connection.
class ClientBehindRelay {
 public:
  ClientBehindRelay() : listener_(testing::require(TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0)), "relay")) {}
  std::string address() const { return listener_.local_address().to_string(); }
  // Empty on success, else what went wrong.
  std::future<std::string> serve(std::string secret) {
    return std::async(std::launch::async, [this, secret = std::move(secret)] {
      Result<Socket> socket = listener_.accept(testing::kGenerousWaitMs);
      if (!socket.ok()) return std::string("the host never came to the relay");
      transport_ = testing::require(open_transport(std::move(socket).value(), RouteTag::kRelay, machine_clock()), "relay end");
      auto frame = transport_.inbound().recv_for(std::chrono::milliseconds(testing::kGenerousWaitMs));
      if (!frame.ok() || frame.value->kind != MessageKind::kRelayAuth) return std::string("no relay auth");
      if (!send_payload(transport_.sender(), static_cast<uint8_t>(MessageKind::kRelayAuth),
                        relay_auth_reply_to_bytes({true, "", false}))
               .ok()) {
        return std::string("relay reply lost");
      }
      RealClock clock;
      auto result = client_handshake(transport_, kSession, secret, "攻击者", 4, clock);
      return result.ok() ? std::string() : result.error().text;
    });
  }
  Transport& transport() { return transport_; }

 private:
  TcpListener listener_;
  Transport transport_;
};

class ResumeAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    ConnectionSetup setup;
    setup.host_environment.make_capturer = [] { return std::make_unique<TestPatternCapturer>(64, 48); };
    setup.host_environment.make_injector = [] { return std::make_unique<NullInjector>(); };
    setup.host_environment.make_cursor_source = [] { return std::make_unique<NullCursorSource>(); };
    setup.host_environment.clipboard = std::make_shared<NullClipboard>();
    static RealClock pacing_clock;  // capture pacing runs on real time while the test clock stands
    setup.host_environment.clock = &pacing_clock;
    connection_.configure(std::move(setup));
    connection_.set_identity(std::string(kHostId), "");
    // The viewer types the host's security password.
    ASSERT_TRUE(set_security_password(kPassword, *clock_).ok());
  }
  void TearDown() override {
    connection_.disconnect_session();
    connection_.stop_listeners();
    // The sessions' threads may still write their log lines into the data folder: they end
    // before the folder goes.
    EXPECT_TRUE(wait_background_threads(testing::kGenerousWaitMs));
  }

  // The approved viewer's first session, directly connected, then cut by the network. The viewer
  // answers a device-key challenge when one comes (`answers`); its proof, if any, is returned.
  // With `node_link_lost` the same blip takes the host's node link: the window opens while a
  // new registration is due, and the registration then carries the request's route.
  std::optional<Control::DeviceProof> first_session_then_drop(bool answers = true, bool node_link_lost = false) {
    // The node brings the viewer's request and the user accepts it; the node still reaches the
    // viewer. Each first session's request comes through a registration of its own: one
    // registration's node routes a session ID to the request it first brought.
    pool_ = testing::register_through_fake_link(connection_, *clock_, "signal.example:21116");
    EXPECT_EQ(pool_.link.deliver.try_send(testing::incoming_request(kSession, std::string(kViewerId),
                                                                    std::string(kViewerName), std::string(kPassword))),
              SendStatus::kOk);
    ConnectionManagerAccess::poll_signal_pool(connection_);
    EXPECT_TRUE(connection_.status().pending_request);
    HostPermissions rights;
    rights.input = true;
    connection_.set_incoming_choices(rights, false);
    connection_.answer_incoming(true);
    EXPECT_TRUE(connection_.status().accepted_request);
    testing::SocketPair sockets = testing::require(testing::loopback_socket_pair(), "loopback pair");
    Transport viewer = testing::require(open_transport(std::move(sockets.dialled), RouteTag::kLocal, machine_clock()), "viewer");
    Transport host = testing::require(open_transport(std::move(sockets.accepted), RouteTag::kLocal, machine_clock()), "host");
    RealClock clock;
    auto viewer_side = std::async(std::launch::async, [&] {
      return client_handshake(viewer, kSession, kPassword, kViewerName, kViewerDirectWaitSeconds, clock);
    });
    auto host_side = host_handshake(host, true, kSession, kPassword, 64, 48, kHostDataPortWaitSeconds, clock);
    EXPECT_TRUE(viewer_side.get().ok());
    EXPECT_TRUE(host_side.ok());
    ConnectionManagerAccess::accept_incoming_connection(connection_, std::move(host),
                                                        host_side.ok() ? host_side->codec : kCodecJpegTiles);
    EXPECT_TRUE(connection_.has_session());
    std::optional<Control::DeviceProof> proof;
    {
      ClientEnd end(viewer, answers ? Answer::kViewersKey : Answer::kNothing);
      // Two round trips: a challenge sent at the start is answered before the first pong, and the
      // answer is read by the host before the second.
      EXPECT_TRUE(end.round_trip());
      EXPECT_TRUE(end.round_trip());
      proof = end.sent_proof();
      if (node_link_lost) {
        EXPECT_EQ(pool_.link.deliver.try_send(Disconnected{"与服务器的连接已断开"}), SendStatus::kOk);
        ConnectionManagerAccess::poll_signal_pool(connection_);
        EXPECT_FALSE(net_.signal.pool);
      }
      viewer.close();  // the network drops
    }
    testing::RecordingRepaint repaint;
    EXPECT_TRUE(testing::eventually([&] { return watch_host_session(net_, repaint, true); }));
    ConnectionManagerAccess::end_host_session(connection_);
    EXPECT_EQ(connection_.status().host_wait ? connection_.status().host_wait->status : "", kHostWaitResume);
    if (node_link_lost) {
      // Registered again: whichever node now brings a grant for the request is heard.
      relink_ = testing::register_through_fake_link(connection_, *clock_, "signal.example:21116");
    }
    return proof;
  }

  // A grant for the host with `token`, as the node delivers it (through the link of the new
  // registration when `through_new_link`), and the pairing and proof that follow; `client`
  // answers behind the relay. Waits until the connection was decided on.
  void resume_through_relay(const std::string& token, ClientBehindRelay& relay, bool through_new_link = false) {
    const RelayGrant grant{kSession, true, token, relay.address(), "令牌", true};
    if (through_new_link) {
      ASSERT_EQ(relink_.link.deliver.try_send(grant), SendStatus::kOk);
      ConnectionManagerAccess::poll_signal_pool(connection_);
    } else {
      ConnectionManagerAccess::handle_signal_event(connection_, SignalEvent(grant));
    }
    ASSERT_TRUE(ConnectionManagerAccess::served(net_.host_request).relay_pairing.has_value());
    ASSERT_TRUE(testing::eventually([&] {
      ConnectionManagerAccess::take_host_relay_result(connection_);
      return !ConnectionManagerAccess::served(net_.host_request).relay_pairing.has_value();
    }));
  }
  // Takes the proof's result; a client that never answers is timed out on the program's clock
  // once it has the challenge (the wait's limit is set before the challenge leaves).
  void decide(const ClientEnd& client, bool silent_client) {
    bool advanced = false;
    ASSERT_TRUE(testing::eventually([&] {
      if (silent_client && !advanced && client.challenges() > 0) {
        clock_->advance_ms(kDeviceProofWaitMs + 1);
        advanced = true;
      }
      ConnectionManagerAccess::take_proof_result(connection_);
      return !ConnectionManagerAccess::served(net_.host_request).proof.has_value();
    }));
  }
  size_t audit_count(std::string_view action) {
    const std::string audit = testing::read_text(data_dir() / "audit.log");
    size_t count = 0;
    for (size_t at = audit.find(action); at != std::string::npos; at = audit.find(action, at + 1)) ++count;
    return count;
  }

  testing::ScopedLocalAppData app_data_;
  testing::LastingFakeClock clock_;
  ConnectionManager connection_{*clock_};
  NetTask& net_ = ConnectionManagerAccess::state(connection_);
  testing::PoolWithLink pool_;
  testing::PoolWithLink relink_;
};

TEST_F(ResumeAttack, ASecondClientWithTheNodesTokenAndThePasswordGetsTheDialogNotTheSession) {
  struct Case {
    const char* what;
    Answer answer;
  };
  const Case cases[] = {
      {"a key of its own", Answer::kOwnKey},
      {"the viewer's proof from the first session replayed", Answer::kReplayedProof},
      {"no proof at all", Answer::kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Control::DeviceProof> seen = first_session_then_drop();
    const size_t sessions_before = audit_count(kStartSharingAudit);
    const size_t unproven_before = audit_count(kResumeUnprovenAudit);

    // The hostile node picks a token; its client knows the password the node carried.
    const std::string token = "resume-v1:" + std::string(64, 'e');
    ClientBehindRelay relay;
    auto handshake = relay.serve(parse_resume_token(kPassword, token)->keyed_text);
    resume_through_relay(token, relay);
    ASSERT_EQ(handshake.get(), "");
    ClientEnd attacker(relay.transport(), c.answer, seen);
    decide(attacker, c.answer == Answer::kNothing);

    // No session, no rights, no pictures: the local user is asked again, about this connection.
    ASSERT_FALSE(connection_.has_session()) << "resumed without the approval dialog";
    EXPECT_FALSE(connection_.status().accepted_request);
    EXPECT_EQ(audit_count(kStartSharingAudit), sessions_before);
    EXPECT_EQ(audit_count(kResumeUnprovenAudit), unproven_before + 1);
    ASSERT_TRUE(connection_.status().pending_request);
    EXPECT_EQ(connection_.status().pending_request->device_id, kViewerId);
    EXPECT_EQ(connection_.status().pending_request->kind_label, kResumeUnprovenKindLabel);
    EXPECT_FALSE(connection_.status().pending_request->may_be_trusted);
    EXPECT_TRUE(testing::took_notice(connection_, ConnectionNotice::kShowWindow));
    EXPECT_EQ(attacker.pictures(), 0u);
    // The resume window gave way to the dialog: its end does not end the request behind it.
    clock_->advance_ms(kHostResumeWindowMs);
    ConnectionManagerAccess::run_host_request_steps(connection_);
    EXPECT_TRUE(connection_.status().pending_request);

    // Refused: the held connection closes and the request ends.
    connection_.answer_incoming(false);
    ConnectionManagerAccess::run_host_request_steps(connection_);
    EXPECT_TRUE(testing::eventually([&] { return relay.transport().closed(); }));
    EXPECT_FALSE(net_.host_request.active().has_value());
    EXPECT_FALSE(connection_.has_session());
  }
}

// The host's node link went with the session and the host registered again within its window:
// the resume grant that reaches it through the new registration still needs the approved
// viewer's device key, whoever stands behind the relay.
TEST_F(ResumeAttack, AWindowKeptThroughANodeLinkLossStillNeedsTheViewersKey) {
  struct Case {
    const char* what;
    Answer answer;
    bool admitted;
  };
  const Case cases[] = {
      {"a second client with a key of its own", Answer::kOwnKey, false},
      {"the approved viewer", Answer::kViewersKey, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(first_session_then_drop(true, /*node_link_lost=*/true).has_value());
    const std::string token = "resume-v1:" + std::string(64, 'd');
    ClientBehindRelay relay;
    auto handshake = relay.serve(parse_resume_token(kPassword, token)->keyed_text);
    resume_through_relay(token, relay, /*through_new_link=*/true);
    ASSERT_EQ(handshake.get(), "");
    ClientEnd client(relay.transport(), c.answer);
    decide(client, false);
    EXPECT_EQ(connection_.has_session(), c.admitted);
    EXPECT_EQ(connection_.status().pending_request.has_value(), !c.admitted);
    if (!c.admitted) {
      EXPECT_EQ(connection_.status().pending_request->kind_label, kResumeUnprovenKindLabel);
      EXPECT_EQ(client.pictures(), 0u);
    }
    connection_.disconnect_session();
  }
}

TEST_F(ResumeAttack, TheApprovedViewerResumesWithoutADialog) {
  ASSERT_TRUE(first_session_then_drop().has_value()) << "the host asked the approved viewer for no proof";
  const std::string token = "resume-v1:" + std::string(16, '0') + std::string(48, 'b');
  ClientBehindRelay relay;
  auto handshake = relay.serve(parse_resume_token(kPassword, token)->keyed_text);
  resume_through_relay(token, relay);
  ASSERT_EQ(handshake.get(), "");
  ClientEnd viewer(relay.transport(), Answer::kViewersKey);
  decide(viewer, false);
  ASSERT_TRUE(connection_.has_session());
  EXPECT_FALSE(connection_.status().pending_request);
  EXPECT_TRUE(testing::eventually([&] { return viewer.pictures() > 0; }));
  EXPECT_EQ(audit_count(kResumeUnprovenAudit), 0u);
}

TEST_F(ResumeAttack, AResumeWhoseFirstSessionProvedNoKeyGetsTheDialogAndMayBeAccepted) {
  // The first session's viewer never answered: nothing tells the approved viewer from another.
  EXPECT_FALSE(first_session_then_drop(false).has_value());
  const std::string token = "resume-v1:" + std::string(64, 'c');
  ClientBehindRelay relay;
  auto handshake = relay.serve(parse_resume_token(kPassword, token)->keyed_text);
  resume_through_relay(token, relay);
  ASSERT_EQ(handshake.get(), "");
  ClientEnd viewer(relay.transport(), Answer::kViewersKey);
  decide(viewer, false);
  EXPECT_FALSE(connection_.has_session());
  ASSERT_TRUE(connection_.status().pending_request);
  EXPECT_TRUE(connection_.status().pending_request->permissions.input);  // preset to what was granted before

  // The local user accepts: the held connection becomes the session, with the dialog's rights.
  connection_.answer_incoming(true);
  ConnectionManagerAccess::run_host_request_steps(connection_);
  ASSERT_TRUE(connection_.has_session());
  EXPECT_TRUE(testing::eventually([&] { return viewer.pictures() > 0; }));
}

}  // namespace
}  // namespace jx::attack::attack_resume_test
