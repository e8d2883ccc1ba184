#pragma once
// A link opener that records the addresses instead of opening them (app/opener.h).

#include <mutex>
#include <string>
#include <vector>

#include "app/opener.h"

namespace jx::testing {

class RecordingOpener final : public LinkOpener {
 public:
  Status open(std::string_view url) override {
    std::lock_guard lock(mu_);
    urls_.emplace_back(url);
    return Ok{};
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mu_);
    return urls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> urls_;
};

}  // namespace jx::testing
