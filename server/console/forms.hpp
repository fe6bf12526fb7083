#pragma once
// Query strings and form bodies ("application/x-www-form-urlencoded") as
// ordered lists of values, read and written the way browsers and links
// expect: "+" is a space, every other byte may be percent-encoded, and a
// written query has its keys in alphabetical order so that every view of a
// list has exactly one link.
#include "task/error.hpp"
#include "web/page.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

class formValues {
 public:
  formValues() = default;

  // Parses "a=1&b=2". A pair with a malformed escape or a ";" is skipped
  // (the rest still counts); `strict` makes such a pair an error instead.
  static result<formValues> parse(std::string_view encoded, bool strict = false);

  // The first value of `key`, "" when absent.
  std::string_view get(std::string_view key) const;
  bool has(std::string_view key) const;
  // Replaces every value of `key` by one.
  void set(std::string_view key, std::string value);
  void remove(std::string_view key);
  void add(std::string key, std::string value);

  // Every (key, value) pair in the order given.
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

  // Keys in alphabetical (byte) order, each key's values in their order.
  std::string encode() const;
  bool empty() const { return pairs_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Decodes one query component ("+" is a space); nullopt on a bad escape.
std::optional<std::string> unescapeQuery(std::string_view text);
// Encodes one query component: letters, digits and "-_.~" stay, a space is
// "+", everything else "%XX".
std::string escapeQuery(std::string_view text);

// The request's query parameters.
formValues queryValues(const pageRequest& req);

// The form of a request whose body has been read (`readBody` answered
// `readError`): a failed read or a malformed body is an error, which the
// caller answers with its own refusal.
result<formValues> requestForm(const pageRequest& req, const error& readError);

// Form bodies of the console's small forms: 8 KiB.
inline constexpr std::size_t consoleFormLimit = 8192;

}  // namespace qv
