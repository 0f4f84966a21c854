// Results as values: a Status is ok, failed (with the value a C caller sees and, where
// the caller says it, why) or fatal (with the process exit status); Result<T> holds a T
// or a Status.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace romsmith {

class [[nodiscard]] Status {
 public:
  enum class Kind { ok, failed, fatal };

  Status() = default;
  static Status ok() { return Status(); }
  static Status failed(int c_value = -1) { return Status(Kind::failed, c_value); }
  // A failure that carries its reason, for callers that print it in their own words.
  static Status failed(std::string why, int c_value = -1) {
    Status st(Kind::failed, c_value);
    st.message_ = std::move(why);
    return st;
  }
  static Status fatal(int exit_status) { return Status(Kind::fatal, exit_status); }

  bool is_ok() const { return kind_ == Kind::ok; }
  bool is_failed() const { return kind_ == Kind::failed; }
  bool is_fatal() const { return kind_ == Kind::fatal; }
  int c_value() const { return kind_ == Kind::failed ? value_ : 0; }
  int exit_status() const { return kind_ == Kind::fatal ? value_ : 0; }
  // Why it failed; empty when the message was printed where the fault was found.
  const std::string& message() const { return message_; }
  explicit operator bool() const { return is_ok(); }

 private:
  Status(Kind k, int v) : kind_(k), value_(v) {}
  Kind kind_ = Kind::ok;
  int value_ = 0;
  std::string message_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(status) {}      // NOLINT
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Status& status() const { return status_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T take() { return std::move(*value_); }

 private:
  std::optional<T> value_;
  Status status_ = Status::failed();
};

#define ROMSMITH_TRY(expr)                      \
  do {                                          \
    ::romsmith::Status romsmith_st_ = (expr);   \
    if (!romsmith_st_.is_ok()) return romsmith_st_; \
  } while (0)

}  // namespace romsmith
