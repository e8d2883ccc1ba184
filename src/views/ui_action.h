#pragma once
// What a view asks for. Views read `UiState` only; they never act on the connection manager,
// the sessions, the store, the window or the shared state themselves: they append one of these
// to `ViewState::actions` and the frame update carries it out (the connect, cancel, retry, capture-region and signal-reload requests at their
// places in the next frame's fixed order; everything else right after the drawing).

#include <cstdint>
#include <string>
#include <variant>

#include "model/account.h"
#include "model/ui_state.h"
#include "proto/messages.h"
#include "proto/node_profile.h"
#include "views/settings_state.h"

namespace jx {

// A region of the host's whole screen in pixels; `enabled` false asks for the whole screen.
struct CaptureRegion {
  bool enabled = false;
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const CaptureRegion&) const = default;
};

namespace action {

struct Connect {        // the password dialog's confirm: start this attempt
  ConnectRequest request;
};
struct CancelAttempt {};  // the outgoing card's "取消"
struct RetryAttempt {};   // the outgoing card's "重试"
struct CloseConnectCard {};  // the outgoing card's "返回": the card goes
struct ReloadSignal {};   // the status chip's refresh
struct SetCaptureRegion {
  CaptureRegion region;
};
struct AnswerIncoming {
  bool accept = false;
};
struct RenewTempCodes {};  // new one-time password and assist code
struct SendInput {
  InputEvent event;
};
struct Disconnect {};
struct RequestFullPicture {};
struct OpenTerminal {};       // ask the host for a remote terminal
struct OpenLocalTerminal {};  // start the local terminal program for the bridge
struct CloseTerminal {};
struct AddForward {  // the add form's two fields as typed; the connection manager checks them
  std::string target;
  std::string local_port;
};
struct CloseForward {
  uint32_t tunnel_id_base = 0;
};
struct SetVideoSettings {  // the editor changed the settings shown (saved once the control is let go)
  VideoRequest settings;
};
struct SaveVideoSettings {  // the editor finished a change of the video settings
  std::string key;
  VideoRequest settings;
};
struct ApplyProfile {  // store this profile first (it becomes the active one)
  NodeProfile profile;
};
enum class ProfileImportSource : uint8_t { kClipboard, kPictureFile, kJsonFile, kScreen };
struct ImportProfile {  // run an import job; its result opens the preview
  ProfileImportSource source = ProfileImportSource::kClipboard;
};
struct CopyProfileLink {  // put the profile's invitation link on the clipboard
  NodeProfile profile;
};
struct ToggleProfileQr {  // show the profile's QR code, or hide the one shown
  NodeProfile profile;
};
struct ExportProfile {  // ask for a file name and write the profile's JSON there
  NodeProfile profile;
};
struct ClearRecent {};   // "确认清空？": delete the recent list and its file
struct PickSendFile {};  // "选择文件": ask for a file and send it to the session's peer
// The services list and its rows (the settings section "服务器与第三方服务").
enum class ServiceCommand : uint8_t {
  kSaveList,         // "保存选择与顺序"
  kTailscaleLogin,   // "登录 Tailscale"
  kTailscaleRefresh, // "刷新设备"
  kRustDeskLaunch,   // `text`: the cleaned RustDesk ID, empty for none
  kOpenProvider,     // `text`: the provider id ("osmium", "crossdesk")
  kOpenLink,         // `text`: a web address for the browser
};
struct Service {
  ServiceCommand command = ServiceCommand::kSaveList;
  std::string text;
};
// The game-streaming views: the Moonlight section, the Sunshine card and the session drawer's
// Moonlight row.
enum class GameStreamCommand : uint8_t {
  kMoonlightCheck,        // "读取主机标识" for `host`
  kMoonlightForgetRead,   // the host was edited: the identity read waits for another read
  kMoonlightBind,         // "确认并绑定此主机": bind the identity read and save the fields
  kMoonlightSave,         // "保存"
  kMoonlightPair,         // "配对主机"
  kMoonlightStream,       // "开始串流"
  kSunshineReset,         // the card was switched on or off: the bundled copy and the probe go
  kSunshineForgetProbe,   // the engine or the folder changed
  kSunshineProbe,         // probe `text` (a folder) as `engine` lays it out
  kSunshineDelayedProbe,  // the same, a second later (the bundled copy is starting)
  kSunshineStartBundle,   // "启动组合包 Sunshine"
  kSunshineDropBundle,    // stop the bundled copy, or put away its failure
  kSessionPair,           // the drawer's "Moonlight 配对"
  kSessionStream,         // the drawer's "启动 Moonlight 串流"
  kOpenUrl,               // `text`: a web address for the browser
};
struct GameStream {
  GameStreamCommand command = GameStreamCommand::kMoonlightSave;
  std::string text;
  // The Moonlight section's fields as typed (its Moonlight commands).
  std::string host;
  std::string app;
  std::string executable;
  uint8_t engine = 0;  // the Sunshine probes: 0 installed Sunshine, 1 the bundled copy
};
enum class WindowCommand : uint8_t { kClose, kMinimise, kToggleMaximise, kStartDrag, kApplyTheme };
struct Window {
  WindowCommand command = WindowCommand::kClose;
};
struct ShowPage {  // a page switch (side panel, title chips, page links)
  MainPage page = MainPage::kRemoteControl;
};
struct Toast {  // a short notice; it replaces any earlier one
  std::string text;
};
struct CancelHostResume {};     // "取消重连": the interrupted session stops waiting for its viewer
struct DropAcceptedRequest {};  // "关闭" of a failed accepted request: the session that would serve it stops
struct Account {  // an account request with the origin as typed; the frame update starts it
  AccountRequest request = AccountRequest::kCheckSession;
  std::string origin;
};
struct CancelAccountLogin {};  // "取消登录": ends a waiting sign-in
struct OpenLink {              // a web address for the browser
  std::string url;
};
struct Settings {  // a settings-page control's effect, carried out after the drawing
  SettingsRequest request;
};
struct RequestConnect {  // a page picked a target: the connect password dialog takes it from there
  ConnectRequest request;
};
struct DropConnectRequest {};  // the password dialog closed (cancel, or its request was confirmed)
struct SetIncomingChoices {    // the incoming dialog's permission boxes and "trust this device"
  HostPermissions permissions;
  bool trust = false;
};
struct ShowTerminal {  // the session's terminal window shown or put away (the bridge keeps running)
  bool shown = false;
};
struct ToggleDeviceGroup {  // a device group's header: its rows shown or folded
  std::string key;
};
struct LockNow {};  // the security section's "锁定"

}  // namespace action

using UiAction = std::variant<action::Connect, action::CancelAttempt, action::RetryAttempt, action::CloseConnectCard, action::ReloadSignal,
                              action::SetCaptureRegion, action::AnswerIncoming, action::RenewTempCodes,
                              action::SendInput, action::Disconnect, action::RequestFullPicture, action::OpenTerminal,
                              action::OpenLocalTerminal, action::CloseTerminal, action::AddForward,
                              action::CloseForward, action::SaveVideoSettings, action::ApplyProfile, action::ImportProfile,
                              action::CopyProfileLink, action::ToggleProfileQr, action::ExportProfile,
                              action::Window, action::ClearRecent, action::PickSendFile,
                              action::Settings, action::Service, action::ShowPage, action::Toast,
                              action::CancelHostResume, action::DropAcceptedRequest, action::Account,
                              action::CancelAccountLogin, action::OpenLink, action::SetVideoSettings,
                              action::RequestConnect, action::DropConnectRequest,
                              action::SetIncomingChoices, action::ShowTerminal, action::ToggleDeviceGroup,
                              action::LockNow, action::GameStream>;

}  // namespace jx
