#include "connect/host_request.h"

#include <type_traits>

namespace jx {

HostRequestStage advance_host_request(HostRequestStage current, HostRequestEvent event) {
  using namespace host_event;
  return std::visit(
      [&](auto& happened) -> HostRequestStage {
        using E = std::decay_t<decltype(happened)>;
        if constexpr (std::is_same_v<E, SignalRequest>) {
          host_stage::Serving request;
          request.session_id = happened.session_id;
          request.requester_id = std::move(happened.requester_id);
          request.requester_name = std::move(happened.requester_name);
          request.password_hint = std::move(happened.password_hint);
          request.via_signal = true;
          request.bound_key = happened.bound_key;
          return request;
        } else if constexpr (std::is_same_v<E, LanRequest>) {
          host_stage::Serving* served = std::get_if<host_stage::Serving>(&current);
          host_stage::Serving request = served != nullptr ? std::move(*served) : host_stage::Serving{};
          request.session_id = happened.session_id;
          request.requester_id = std::move(happened.requester_id);
          request.requester_name = std::move(happened.requester_name);
          request.held_connection = std::move(happened.held);
          return request;
        } else {
          static_assert(std::is_same_v<E, Cleared>);
          return host_stage::Idle{};
        }
      },
      event);
}

}  // namespace jx
