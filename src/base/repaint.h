#pragma once
// The window's request for a redraw. Thread-safe and shared: threads that deliver a result call
// it so that the poll runs without waiting for user input.

namespace jx {

class RepaintHandle {
 public:
  virtual ~RepaintHandle() = default;
  virtual void request_repaint_after(int delay_ms) = 0;
};

class NullRepaintHandle final : public RepaintHandle {
 public:
  void request_repaint_after(int) override {}
};

}  // namespace jx
