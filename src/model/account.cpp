/*
 * Drains the account worker's channel into the view the pages read. take_account_events pulls
 * events one by one, take_event applies each, and end_request clears what belongs to a running
 * request.
 */
#include "model/account.h"

namespace jx {
namespace {

// Takes one event into the view; true when the request ended with it.
bool take_event(AccountView& view, AccountEvent event) {
  if (auto* prompt = std::get_if<LoginPrompt>(&event)) {
    view.prompt = std::move(*prompt);
  } else if (auto* in = std::get_if<account_event::LoggedIn>(&event)) {
    view.logged_in = in->stored;
    // Without an accepted token the lists no longer belong to a signed-in account, so they go too.
    if (!in->stored) {
      view.devices.reset();
      view.tailnet.reset();
    }
  } else if (auto* devices = std::get_if<DeviceList>(&event)) {
    view.devices = std::move(*devices);
  } else if (auto* tailnet = std::get_if<TailscaleList>(&event)) {
    view.tailnet = std::move(*tailnet);
  } else if (auto* finished = std::get_if<account_event::Finished>(&event)) {
    // Success stores an empty text, wiping an earlier error.
    view.status = finished->error.value_or(std::string());
    return true;
  }
  return false;
}

void end_request(AccountView& view) {
  view.prompt.reset();
  view.running = false;
}

}  // namespace

bool take_account_events(AccountView& view, Receiver<AccountEvent>& events) {
  for (;;) {
    Received<AccountEvent> got = events.try_recv();
    if (got.status == RecvStatus::kDisconnected) {
      view.status = std::string(kAccountWorkerLost);
      end_request(view);
      return true;
    }
    // The channel is merely empty: the request goes on and `running` stays as it was.
    if (!got.ok()) return false;
    if (take_event(view, std::move(*got.value))) {
      end_request(view);
      return true;
    }
  }
}

}  // namespace jx
