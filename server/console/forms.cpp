/*
 * Converts between encoded text and an ordered list of key and value pairs. Parsing splits on the
 * raw separators first and decodes each half afterwards, while encoding escapes each half before
 * joining them, so separators inside a value survive the round trip. Queries are parsed leniently
 * and form bodies strictly, which decides whether a bad pair is dropped or fails the whole parse.
 */
#include "console/forms.hpp"

#include "web/page.hpp"

#include <algorithm>

namespace qv {

namespace {

int formHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool keptInQuery(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

std::optional<std::string> unescapeQuery(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // Both digits must lie inside the text: "%4" has size 2 and is refused, while "%41" passes
      // and yields 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = formHexDigit(text[i + 1]);
      const int lo = formHexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

std::string escapeQuery(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte above 127 would be negative and index outside the digit table;
    // as unsigned, 0xE9 becomes "%E9".
    const auto b = static_cast<unsigned char>(c);
    if (keptInQuery(b)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 15];
    }
  }
  return out;
}

result<formValues> formValues::parse(std::string_view encoded, bool strict) {
  formValues v;
  while (!encoded.empty()) {
    const auto amp = std::min(encoded.find('&'), encoded.size());
    const std::string_view pair = encoded.substr(0, amp);
    // The last pair has no "&" behind it, so only its own length is removed; one more would run
    // past the end.
    encoded.remove_prefix(amp == encoded.size() ? amp : amp + 1);
    if (pair.empty()) continue;
    // Looks at the still encoded pair, so a semicolon written as "%3B" is accepted.
    if (pair.find(';') != std::string_view::npos) {
      if (strict) return fail(error("invalid semicolon separator in query"));
      continue;
    }
    // Only the first "=" splits: "a=b=c" gives the value "b=c", and a bare "a" gives an empty
    // value.
    const auto eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    auto value = unescapeQuery(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) {
      if (strict) return fail(errorf("invalid escape in form pair {}", std::string(pair.substr(0, 64))));
      continue;
    }
    v.pairs_.emplace_back(std::move(*key), std::move(*value));
  }
  return v;
}

std::string_view formValues::get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return {};
}

bool formValues::has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [key](const auto& p) { return p.first == key; });
}

void formValues::remove(std::string_view key) {
  std::erase_if(pairs_, [key](const auto& p) { return p.first == key; });
}

void formValues::set(std::string_view key, std::string value) {
  remove(key);
  // The new pair goes to the end of the list, not to the place of the old one.
  pairs_.emplace_back(std::string(key), std::move(value));
}

void formValues::add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }

std::string formValues::encode() const {
  // Sorts pointers, so neither the strings nor the order seen through pairs() change.
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(pairs_.size());
  for (const auto& p : pairs_) sorted.push_back(&p);
  // Stable: the values of one key keep their order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* p : sorted) {
    if (!out.empty()) out += '&';
    out += escapeQuery(p->first);
    out += '=';
    out += escapeQuery(p->second);
  }
  return out;
}

formValues queryValues(const pageRequest& req) {
  auto v = formValues::parse(rawQueryOf(req.target));
  return v ? std::move(*v) : formValues{};
}

result<formValues> requestForm(const pageRequest& req, const error& readError) {
  // A body that could not be read in full must not be parsed, since a truncated form could still
  // look valid.
  if (readError) return fail(readError);
  return formValues::parse(req.body, true);
}

}  // namespace qv
