#pragma once
// Errors as values. A `Result<T>` holds either a value or an `Error` whose text is the
// user-facing message (Chinese for anything the user sees). Nothing in this project throws
// across a module boundary; code branches on values and status enums, never on texts.

#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace jx {

// Kinds of failure that callers may branch on. Most errors are kOther: only the text matters.
enum class ErrorKind {
  kOther,
  kInvalidInput,
  kNotFound,
  kAlreadyExists,
  kTimedOut,
  kClosed,
  kPermissionDenied,
  kIo,
  kAuthentication,  // a session handshake failed on the password: refused by the peer, or its proof did not match
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::kOther;

  Error() = default;
  explicit Error(std::string t, ErrorKind k = ErrorKind::kOther) : text(std::move(t)), kind(k) {}
  explicit Error(std::string_view t, ErrorKind k = ErrorKind::kOther) : text(t), kind(k) {}
  explicit Error(const char* t, ErrorKind k = ErrorKind::kOther) : text(t), kind(k) {}

  bool operator==(const Error& other) const { return text == other.text && kind == other.kind; }
};

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& value) : data_(std::in_place_index<0>, value) {}  // NOLINT: implicit by design
  Result(T&& value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  // Builds a value in place, for types that are not copyable or movable cheaply.
  template <typename... Args>
  static Result emplace(Args&&... args) {
    return Result(std::in_place_index<0>, std::forward<Args>(args)...);
  }

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(data_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(data_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(data_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(data_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(data_));
  }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  template <typename... Args>
  explicit Result(std::in_place_index_t<0> tag, Args&&... args) : data_(tag, std::forward<Args>(args)...) {}

  std::variant<T, Error> data_;
};

// Success without a value.
struct Ok {};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Ok) {}  // NOLINT
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const& {
    assert(!ok_);
    return error_;
  }
  Error&& error() && {
    assert(!ok_);
    return std::move(error_);
  }

 private:
  Error error_;
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace jx

#define JX_CONCAT_INNER_(a, b) a##b
#define JX_CONCAT_(a, b) JX_CONCAT_INNER_(a, b)

// Returns the error of `expr` (a Result) from the enclosing function.
#define JX_TRY(expr)                                  \
  do {                                                \
    auto&& jx_try_result_ = (expr);                   \
    if (!jx_try_result_.ok()) {                       \
      return std::move(jx_try_result_).error();       \
    }                                                 \
  } while (false)

// Declares or assigns `lhs` from the value of `expr`, or returns its error.
#define JX_ASSIGN_OR_RETURN(lhs, expr) JX_ASSIGN_OR_RETURN_IMPL_(JX_CONCAT_(jx_result_, __LINE__), lhs, expr)
#define JX_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) {                                \
    return std::move(tmp).error();                \
  }                                               \
  lhs = std::move(tmp).value()
