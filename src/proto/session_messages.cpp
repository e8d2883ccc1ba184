// Bodies exchanged between two instances (kinds 20-31).

#include "proto/body_codec.h"
#include "proto/messages.h"

namespace jx {

// The order of the arguments is the order of the fields in the body. One list serves each IO type
// it is instantiated with, so a reordering changes both directions together, but a peer with the
// former order would misread the body.
template <typename IO, Is<Auth> M>
void wire_fields(IO& io, M& m) {
  io(m.session_id, m.digest, m.device_name, m.platform, m.codecs);
}
// The list has no conditions: `reason` and the screen fields are part of the body whether
// `accepted` is true or false.
template <typename IO, Is<AuthAck> M>
void wire_fields(IO& io, M& m) {
  io(m.accepted, m.reason, m.screen_width, m.screen_height, m.codec);
}
// `key` comes after `data`, so a reader has to get past the picture bytes before it reaches that
// flag.
template <typename IO, Is<VideoFrame> M>
void wire_fields(IO& io, M& m) {
  io(m.seq, m.x, m.y, m.width, m.height, m.frame_width, m.frame_height, m.data, m.key);
}

// Down and Up list the same single field. Which of the two was sent must be known from the
// alternative chosen, because these fields cannot tell.
template <typename IO, Is<MouseAction::Down> M>
void wire_fields(IO& io, M& m) {
  io(m.button);
}
template <typename IO, Is<MouseAction::Up> M>
void wire_fields(IO& io, M& m) {
  io(m.button);
}
template <typename IO, Is<MouseAction::Wheel> M>
void wire_fields(IO& io, M& m) {
  io(m.delta);
}
// The position precedes the action, so clicks and wheel turns carry coordinates too.
template <typename IO, Is<InputKind::Mouse> M>
void wire_fields(IO& io, M& m) {
  io(m.x, m.y, m.action);
}
template <typename IO, Is<InputKind::Key> M>
void wire_fields(IO& io, M& m) {
  io(m.code, m.down);
}
template <typename IO, Is<InputKind::Text> M>
void wire_fields(IO& io, M& m) {
  io(m.text);
}
// Adds nothing of its own around `kind`; the mouse, key and text lists above describe the content.
template <typename IO, Is<InputEvent> M>
void wire_fields(IO& io, M& m) {
  io(m.kind);
}
template <typename IO, Is<ClipboardMsg> M>
void wire_fields(IO& io, M& m) {
  io(m.text);
}

template <typename IO, Is<SecondaryArea> M>
void wire_fields(IO& io, M& m) {
  io(m.x, m.y, m.width, m.height);
}
template <typename IO, Is<CursorShape> M>
void wire_fields(IO& io, M& m) {
  io(m.width, m.height, m.hotspot_x, m.hotspot_y, m.rgba);
}
// The nested `shape` comes last, after the position and button fields.
template <typename IO, Is<CursorFeedback> M>
void wire_fields(IO& io, M& m) {
  io(m.seq, m.x, m.y, m.width, m.height, m.visible, m.buttons, m.shape);
}
// Entries are matched by position, not by name. Swapping two of the same type would still compile
// and would silently exchange two permissions between peers.
template <typename IO, Is<HostPermissions> M>
void wire_fields(IO& io, M& m) {
  io(m.input, m.clipboard, m.files, m.terminal, m.sunshine_stream, m.port_forward);
}
template <typename IO, Is<Control::SetQuality> M>
void wire_fields(IO& io, M& m) {
  io(m.quality);
}
// Ping and Pong have the same layout, so a reply can carry back the value it answers.
template <typename IO, Is<Control::Ping> M>
void wire_fields(IO& io, M& m) {
  io(m.value);
}
template <typename IO, Is<Control::Pong> M>
void wire_fields(IO& io, M& m) {
  io(m.value);
}
// Reserved5 and Reserved6 still have a `value`, which has to be listed for their bodies to be read
// and written in full.
template <typename IO, Is<Control::Reserved5> M>
void wire_fields(IO& io, M& m) {
  io(m.value);
}
template <typename IO, Is<Control::Reserved6> M>
void wire_fields(IO& io, M& m) {
  io(m.value);
}
template <typename IO, Is<Control::SetCaptureArea> M>
void wire_fields(IO& io, M& m) {
  io(m.area);
}
// A separate alternative from SetQuality, whose one-field layout stays as it is.
template <typename IO, Is<Control::SetQualityFps> M>
void wire_fields(IO& io, M& m) {
  io(m.quality, m.fps);
}
template <typename IO, Is<Control::VideoCustom> M>
void wire_fields(IO& io, M& m) {
  io(m.max_edge, m.bitrate_kbps, m.fps);
}
template <typename IO, Is<Control::SetAdaptProfile> M>
void wire_fields(IO& io, M& m) {
  io(m.profile);
}
template <typename IO, Is<Control::ProofChallenge> M>
void wire_fields(IO& io, M& m) {
  io(m.challenge);
}
template <typename IO, Is<Control::DeviceProof> M>
void wire_fields(IO& io, M& m) {
  io(m.public_key, m.proof_signature);
}

template <typename IO, Is<FileOffer> M>
void wire_fields(IO& io, M& m) {
  io(m.file_id, m.file_name, m.file_size);
}
// `FileChunkView` below repeats this order by hand for reading; change both together, or
// `parse_file_chunk_view` will misread chunks.
template <typename IO, Is<FileChunk> M>
void wire_fields(IO& io, M& m) {
  io(m.file_id, m.offset, m.data);
}
// Read only.
void wire_fields(WireReader& io, FileChunkView& m) { io(m.file_id, m.offset, m.data); }
// `file_id` leads here as in the offer and the chunk, which lets an acknowledgement be matched to
// its file.
template <typename IO, Is<FileAck> M>
void wire_fields(IO& io, M& m) {
  io(m.file_id, m.received, m.ok);
}

// No terminal list holds an identifier, unlike the tunnel lists below, so these fields alone
// cannot tell two terminals apart.
template <typename IO, Is<TerminalMsg::Open> M>
void wire_fields(IO& io, M& m) {
  io(m.cols, m.rows);
}
// `error` and `shell` are both listed whatever `ok` says.
template <typename IO, Is<TerminalMsg::Opened> M>
void wire_fields(IO& io, M& m) {
  io(m.ok, m.error, m.shell);
}
template <typename IO, Is<TerminalMsg::Input> M>
void wire_fields(IO& io, M& m) {
  io(m.data);
}
template <typename IO, Is<TerminalMsg::Output> M>
void wire_fields(IO& io, M& m) {
  io(m.data);
}
template <typename IO, Is<TerminalMsg::Resize> M>
void wire_fields(IO& io, M& m) {
  io(m.cols, m.rows);
}
template <typename IO, Is<TerminalMsg::Close> M>
void wire_fields(IO& io, M& m) {
  io(m.reason);
}

// All four tunnel lists start with `tunnel_id`, so data and closing messages can be assigned to
// the tunnel they belong to.
template <typename IO, Is<TunnelMsg::Open> M>
void wire_fields(IO& io, M& m) {
  io(m.tunnel_id, m.target_host, m.target_port);
}
template <typename IO, Is<TunnelMsg::Opened> M>
void wire_fields(IO& io, M& m) {
  io(m.tunnel_id, m.ok, m.text);
}
template <typename IO, Is<TunnelMsg::Data> M>
void wire_fields(IO& io, M& m) {
  io(m.tunnel_id, m.data);
}
template <typename IO, Is<TunnelMsg::Close> M>
void wire_fields(IO& io, M& m) {
  io(m.tunnel_id, m.text);
}

// Only whole bodies get a codec line. Parts such as CursorShape or InputKind::Mouse have a field
// list but no line here, because they travel inside another message. A new body needs both.
JX_DEFINE_BODY_CODEC(Auth, auth)
JX_DEFINE_BODY_CODEC(AuthAck, auth_ack)
JX_DEFINE_BODY_CODEC(VideoFrame, video_frame)
JX_DEFINE_BODY_CODEC(InputEvent, input_event)
JX_DEFINE_BODY_CODEC(ClipboardMsg, clipboard_msg)
JX_DEFINE_BODY_CODEC(Control, control)
JX_DEFINE_BODY_CODEC(FileOffer, file_offer)
JX_DEFINE_BODY_CODEC(FileChunk, file_chunk)
JX_DEFINE_BODY_CODEC(FileAck, file_ack)
JX_DEFINE_BODY_CODEC(TerminalMsg, terminal_msg)
JX_DEFINE_BODY_CODEC(TunnelMsg, tunnel_msg)

Result<FileChunkView> parse_file_chunk_view(ByteView body) { return decode_wire<FileChunkView>(body); }

// The text is encoded directly, with no message struct around it; `parse_string_msg` is the
// matching reader.
Bytes string_msg_to_bytes(std::string_view text) { return encode_wire(text); }
Result<std::string> parse_string_msg(ByteView body) { return decode_wire<std::string>(body); }

}  // namespace jx
