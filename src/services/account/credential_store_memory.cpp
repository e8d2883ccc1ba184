/*
 * Keeps secrets in a map inside the process, with an optional error text for each kind of
 * operation. write, read and remove test their own text first and return it before touching the
 * map, so a failing call leaves the stored secrets as they were. put and get ignore those texts,
 * which lets a test prepare or inspect the map while failures are set. One mutex guards the map
 * and the texts together.
 */
#include "services/account/credential_store.h"

namespace jx {

Result<void> MemoryCredentialStore::write(std::string_view target, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (write_error_) return Error(*write_error_);
  secrets_[std::string(target)] = std::string(secret);
  return Ok{};
}

Result<std::optional<std::string>> MemoryCredentialStore::read(std::string_view target) {
  std::lock_guard lock(mutex_);
  if (read_error_) return Error(*read_error_);
  auto it = secrets_.find(std::string(target));
  if (it == secrets_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void> MemoryCredentialStore::remove(std::string_view target) {
  std::lock_guard lock(mutex_);
  if (remove_error_) return Error(*remove_error_);
  // Erasing an absent key does nothing, so removing the same target twice succeeds both times.
  secrets_.erase(std::string(target));
  return Ok{};
}

void MemoryCredentialStore::fail_writes(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  write_error_ = std::move(text);
}
void MemoryCredentialStore::fail_reads(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  read_error_ = std::move(text);
}
void MemoryCredentialStore::fail_removes(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  remove_error_ = std::move(text);
}
void MemoryCredentialStore::put(std::string_view target, std::string_view secret) {
  std::lock_guard lock(mutex_);
  secrets_[std::string(target)] = std::string(secret);
}
std::optional<std::string> MemoryCredentialStore::get(std::string_view target) const {
  std::lock_guard lock(mutex_);
  auto it = secrets_.find(std::string(target));
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

}  // namespace jx
