#include "task/error.hpp"

#include <fmt/format.h>

namespace qv {

struct error::body {
  std::string message;
  error cause;
  std::vector<error> members;
};

error::error(std::string message) : body_(std::make_shared<const body>(body{std::move(message), {}, {}})) {}

const std::string& error::message() const {
  static const std::string empty;
  return body_ ? body_->message : empty;
}

error error::cause() const { return body_ ? body_->cause : error(); }

const std::vector<error>& error::members() const {
  static const std::vector<error> none;
  return body_ ? body_->members : none;
}

error error::wrapping(std::string message, error cause) {
  return error(std::make_shared<const body>(body{std::move(message), std::move(cause), {}}));
}

error error::join(std::vector<error> errors) {
  std::vector<error> kept;
  for (auto& e : errors) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  if (kept.size() == 1) return kept.front();
  std::string text;
  for (const auto& e : kept) {
    if (!text.empty()) text += '\n';
    text += e.message();
  }
  return error(std::make_shared<const body>(body{std::move(text), {}, std::move(kept)}));
}

bool is(const error& err, const error& target) {
  if (!err) return !target;
  if (err == target) return true;
  for (const auto& m : err.members()) {
    if (is(m, target)) return true;
  }
  const error c = err.cause();
  return c && is(c, target);
}

error wrap(const error& cause, std::string_view context) {
  return error::wrapping(fmt::format("{}: {}", context, cause.message()), cause);
}

const error& closedConnection() {
  static const error e("use of closed network connection");
  return e;
}

}  // namespace qv

fmt::format_context::iterator fmt::formatter<qv::error>::format(const qv::error& e, format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(e.message(), ctx);
}
