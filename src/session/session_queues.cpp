/*
 * Weighs input actions for the queue's byte limit and folds a waiting pointer move into the one
 * arriving behind it, so a run of moves takes one slot.
 */
#include "session/session_queues.h"

#include <variant>

namespace jx {

size_t input_action_bytes(const InputAction& action) {
  const auto* text = std::get_if<TextInput>(&action);
  return sizeof(InputAction) + (text ? text->text.size() : 0);
}

bool merge_pointer_move(InputAction& newest, InputAction& incoming) {
  auto* waiting = std::get_if<MouseInput>(&newest);
  const auto* arriving = std::get_if<MouseInput>(&incoming);
  // With a button press between two moves nothing merges, so the press keeps its place.
  if (!waiting || !arriving || waiting->action != MouseInput::Action::kMove ||
      arriving->action != MouseInput::Action::kMove) {
    return false;
  }
  *waiting = *arriving;
  return true;
}

}  // namespace jx
