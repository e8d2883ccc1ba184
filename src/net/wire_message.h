#pragma once
// `WireMessage`: the typed value that `send_message` takes, one alternative per message, each
// sent under one kind. Alternatives are in a fixed order; the index never goes on the wire.

#include <cstdint>
#include <variant>

#include "base/bytes.h"
#include "proto/messages.h"

namespace jx {

struct WireMessage {
  struct Heartbeat {
    bool operator==(const Heartbeat&) const = default;
  };
  // A PinnedRelayRequest body sent under kind 11 (retry the relay that last worked).
  struct RelayRequestPinned {
    PinnedRelayRequest request;
    bool operator==(const RelayRequestPinned&) const = default;
  };
  // A PinnedRelayRequest body sent under kind 34 (a relay for resuming a session).
  struct ResumeRelayRequest {
    PinnedRelayRequest request;
    bool operator==(const ResumeRelayRequest&) const = default;
  };
  struct RelayProbe {
    uint64_t nonce = 0;
    bool operator==(const RelayProbe&) const = default;
  };
  struct Bye {
    bool operator==(const Bye&) const = default;
  };

  using Value = std::variant<Hello,               // 0, kind 1
                             HelloAck,            // 1, kind 2
                             Heartbeat,           // 2, kind 3
                             Query,               // 3, kind 4
                             QueryAck,            // 4, kind 5
                             ConnectReq,          // 5, kind 6
                             Incoming,            // 6, kind 7
                             Answer,              // 7, kind 8
                             AnswerBack,          // 8, kind 9
                             RelayRequest,        // 9, kind 11
                             PinnedRelayRequest,  // 10, kind 32
                             RelayRequestPinned,  // 11, kind 11
                             ResumeRelayRequest,  // 12, kind 34
                             RelayGrant,          // 13, kind 12
                             RelayUsage,          // 14, kind 13
                             RelayAuthReq,        // 15, kind 14
                             RelayAuthReply,      // 16, kind 14
                             DataPortQuery,       // 17, kind 15
                             DataPortAck,         // 18, kind 16
                             RelayProbeOffer,     // 19, kind 17
                             RelayProbeReport,    // 20, kind 18
                             RelayProbe,          // 21, kind 19
                             Auth,                // 22, kind 20
                             AuthAck,             // 23, kind 21
                             VideoFrame,          // 24, kind 22
                             InputEvent,          // 25, kind 23
                             ClipboardMsg,        // 26, kind 24
                             Control,             // 27, kind 25
                             Bye,                 // 28, kind 26
                             FileOffer,           // 29, kind 27
                             FileChunk,           // 30, kind 28
                             FileAck,             // 31, kind 29
                             TerminalMsg,         // 32, kind 30
                             TunnelMsg>;          // 33, kind 31

  template <typename T>
  WireMessage(T message) : value(std::move(message)) {}  // NOLINT: implicit by design

  Value value;

  bool operator==(const WireMessage&) const = default;
};

// The kind a message is sent under.
uint8_t wire_message_kind(const WireMessage& message);

// The message's body in the compact encoding.
Bytes wire_message_body(const WireMessage& message);

}  // namespace jx
