#pragma once
// The one way console pages write HTML: fixed fragments with their arguments
// escaped by default. A page never concatenates outside text into markup;
// text from the request, the database or the game data goes in as an
// argument and comes out as character references. Markup that is already
// safe (a row built by another writer, a fixed fragment chosen at run time)
// is passed as `trustedHTML`.
#include "web/html.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

namespace qv {

// Escaping is web/html.hpp's `htmlEscape` and `appendEscapedHTML`.

// Markup the caller vouches for: written as it is.
struct trustedHTML {
  std::string_view html;
};

// A text that is shown escaped (the default for every string argument).
struct escapedText {
  std::string_view text;
};

// The name shown for a name: "(empty)" when it is nothing but white space.
std::string_view shownName(std::string_view name);

namespace detail {
template <typename T>
struct htmlArgument {
  using type = T;  // numbers and the two marker types go through as they are
};
template <typename T>
requires(std::convertible_to<const T&, std::string_view> && !std::same_as<T, trustedHTML>) struct htmlArgument<T> {
  using type = escapedText;
};
template <typename T>
using htmlArgumentT = typename htmlArgument<std::remove_cvref_t<T>>::type;

template <typename T>
htmlArgumentT<T> asHTMLArgument(const T& v) {
  if constexpr (std::same_as<htmlArgumentT<T>, escapedText>) {
    return escapedText{std::string_view(v)};
  } else {
    return v;
  }
}
}  // namespace detail

// Writes into a string (a response body or a row's markup).
class htmlWriter {
 public:
  explicit htmlWriter(std::string& out) : out_(&out) {}

  // A fixed fragment with fmt placeholders: string arguments are escaped,
  // numbers formatted, `trustedHTML` written as it is.
  template <typename... A>
  void print(fmt::format_string<detail::htmlArgumentT<A>...> fragment, const A&... args) {
    fmt::format_to(std::back_inserter(*out_), fragment, detail::asHTMLArgument(args)...);
  }
  // A fixed fragment without arguments.
  void raw(std::string_view markup) { out_->append(markup); }
  // Text, escaped.
  void text(std::string_view t) { appendEscapedHTML(*out_, t); }

  std::string& out() { return *out_; }

 private:
  std::string* out_;
};

}  // namespace qv

template <>
struct fmt::formatter<qv::escapedText> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const qv::escapedText& t, Ctx& ctx) const {
    auto out = ctx.out();
    for (const char c : t.text) {
      switch (c) {
        case '&':
          out = fmt::format_to(out, "&amp;");
          break;
        case '\'':
          out = fmt::format_to(out, "&#39;");
          break;
        case '<':
          out = fmt::format_to(out, "&lt;");
          break;
        case '>':
          out = fmt::format_to(out, "&gt;");
          break;
        case '"':
          out = fmt::format_to(out, "&#34;");
          break;
        default:
          *out++ = c;
      }
    }
    return out;
  }
};

template <>
struct fmt::formatter<qv::trustedHTML> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const qv::trustedHTML& t, Ctx& ctx) const {
    return std::copy(t.html.begin(), t.html.end(), ctx.out());
  }
};
