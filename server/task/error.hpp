#pragma once
// Errors are values: an empty `error` means success. An error holds a message,
// an optional wrapped cause (kept findable with `is`) and, for joined errors,
// its members. Copies share one immutable body, so a named constant keeps its
// identity wherever it travels.
//
// Only fmt's core header here: every unit includes this one, and the core
// formats every built-in type (the rest of fmt costs each unit about a tenth
// of its parse time). Formatting of the project's own types is defined in
// their .cpp files, where the full header is.
#include <fmt/core.h>

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class [[nodiscard]] error {
 public:
  error() = default;
  // A new error whose text is `message`.
  explicit error(std::string message);

  // Success is the empty error.
  explicit operator bool() const { return body_ != nullptr; }
  bool ok() const { return body_ == nullptr; }
  // The whole text ("" for success).
  const std::string& message() const;
  // The wrapped cause, if any.
  error cause() const;
  // Members of a joined error (empty for other errors).
  const std::vector<error>& members() const;

  // Identity: two errors are the same error when they share one body.
  friend bool operator==(const error& a, const error& b) { return a.body_ == b.body_; }

  // Makes an error with the text `message` that wraps `cause` (for "%w").
  static error wrapping(std::string message, error cause);
  // Joins errors: empty ones are left out; none gives success, one gives that error.
  static error join(std::vector<error> errors);

 private:
  struct body;
  explicit error(std::shared_ptr<const body> b) : body_(std::move(b)) {}
  std::shared_ptr<const body> body_;
};

// Whether `err` is `target`, or wraps it, or (joined) has a member that is it.
bool is(const error& err, const error& target);

// Joins errors in order, leaving out empty ones.
inline error join(std::initializer_list<error> errors) { return error::join(std::vector<error>(errors)); }

// errorf("unknown world character {}", id)
template <typename... Args>
error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return error(fmt::format(f, std::forward<Args>(args)...));
}

// wrapf(cause, "world migration {}: {}", name, cause): the text is formatted in
// full (the cause is formattable); the cause stays findable with `is`.
template <typename... Args>
error wrapf(const error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return error::wrapping(fmt::format(f, std::forward<Args>(args)...), cause);
}

// wrap(cause, "context") is "context: <cause>", keeping the cause findable.
error wrap(const error& cause, std::string_view context);

// The error of any operation on a closed connection, listener, mailbox or
// stopped task. Compared by identity.
const error& closedConnection();

template <typename T>
using result = std::expected<T, error>;

inline std::unexpected<error> fail(error e) { return std::unexpected<error>(std::move(e)); }

}  // namespace qv

template <>
struct fmt::formatter<qv::error> : fmt::formatter<std::string_view> {
  // The message, with the specs of a string (task/error.cpp).
  format_context::iterator format(const qv::error& e, format_context& ctx) const;
};
