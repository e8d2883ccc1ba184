// A channel bounded in items and bytes, driven by arbitrary sends (plain and merging) and
// receives: items leave in the order they were queued, a merge only ever replaces the newest,
// the byte count matches what is queued, and the bounds hold except for one item alone.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "base/channel.h"

namespace {

constexpr jx::ChannelLimits kLimits{6, 40};

size_t cost(const std::string& item) { return item.size(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  auto [tx, rx] = jx::make_channel<std::string>(kLimits, cost);
  std::deque<std::string> model;
  int serial = 0;
  while (input.remaining_bytes() > 0) {
    const int op = input.ConsumeIntegralInRange(0, 2);
    if (op == 2) {
      jx::Received<std::string> got = rx.try_recv();
      if (model.empty() != !got.ok()) std::abort();
      if (got.ok()) {
        if (*got.value != model.front()) std::abort();
        model.pop_front();
      }
    } else {
      // 'm' items merge into an 'm' item that is the newest; others always queue.
      const bool mergeable = op == 1;
      std::string item = (mergeable ? "m" : "k") + std::to_string(serial++);
      item.resize(input.ConsumeIntegralInRange<size_t>(item.size(), 60), '.');
      size_t queued_bytes = 0;
      for (const std::string& m : model) queued_bytes += cost(m);
      const bool merges = mergeable && !model.empty() && model.back()[0] == 'm' &&
                          (model.size() == 1 || queued_bytes - cost(model.back()) + cost(item) <= kLimits.bytes);
      const bool fits = model.size() < kLimits.items && (model.empty() || queued_bytes + cost(item) <= kLimits.bytes);
      auto merge = [](std::string& newest, std::string& incoming) {
        if (newest[0] != 'm' || incoming[0] != 'm') return false;
        newest = std::move(incoming);
        return true;
      };
      const jx::SendStatus status = tx.try_send_merging(item, merge);
      if (merges) {
        if (status != jx::SendStatus::kOk) std::abort();
        model.back() = item;
      } else if (fits) {
        if (status != jx::SendStatus::kOk) std::abort();
        model.push_back(item);
      } else if (status != jx::SendStatus::kFull) {
        std::abort();
      }
    }
    size_t queued_bytes = 0;
    for (const std::string& m : model) queued_bytes += cost(m);
    if (tx.queued() != model.size() || tx.queued_bytes() != queued_bytes) std::abort();
    if (model.size() > 1 && queued_bytes > kLimits.bytes) std::abort();
    if (model.size() > kLimits.items) std::abort();
  }
  return 0;
}
