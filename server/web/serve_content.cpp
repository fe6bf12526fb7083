#include "web/serve_content.hpp"

#include "task/random.hpp"
#include "web/static_files.hpp"

#include <fmt/core.h>

#include <charconv>

namespace qv {

namespace {

bool isServeSpace(char c) { return c == ' ' || c == '\t'; }

// One entity tag at the front of `s` (after spaces and commas): weak flag and
// the quoted form; false at the end or at something that is not a tag.
bool nextEntityTag(std::string_view& s, bool& weak, std::string_view& tag) {
  while (!s.empty() && (isServeSpace(s.front()) || s.front() == ',')) s.remove_prefix(1);
  if (s.empty()) return false;
  weak = false;
  if (s.starts_with("W/")) {
    weak = true;
    s.remove_prefix(2);
  }
  if (s.empty() || s.front() != '"') return false;
  const auto close = s.find('"', 1);
  if (close == std::string_view::npos) return false;
  tag = s.substr(0, close + 1);
  s.remove_prefix(close + 1);
  return true;
}

bool parseServeNumber(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string contentRange(const byteRange& r, std::uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// The boundary of a multipart answer: random, so no part's bytes can hold it.
std::string multipartBoundary() {
  static const std::shared_ptr<randomSource> source = randomSource::seeded();
  return fmt::format("{:016x}{:016x}", source->next(), source->next());
}

// An error answer is plain text, not the representation: what describes
// the representation (its coding, its tag) goes, or a browser would try to
// decode the text as the representation's coding.
void refuse(httpResponse& res, int status, std::string_view text) {
  writePlainError(res, status, text);
  std::erase_if(res.headers, [](const httpHeader& h) {
    return sameHeaderWord(h.name, "Content-Encoding") || sameHeaderWord(h.name, "ETag");
  });
}

}  // namespace

bool entityTagListMatches(std::string_view list, std::string_view etag, bool strong) {
  if (trimHeaderSpace(list) == "*") return true;
  if (etag.empty()) return false;
  bool ownWeak = false;
  std::string_view own;
  std::string_view rest = etag;
  if (!nextEntityTag(rest, ownWeak, own)) return false;
  if (strong && ownWeak) return false;
  std::string_view s = list;
  bool weak = false;
  std::string_view tag;
  while (nextEntityTag(s, weak, tag)) {
    if (tag == own && !(strong && weak)) return true;
  }
  return false;
}

std::optional<std::vector<byteRange>> parseByteRanges(std::string_view value, std::uint64_t size) {
  value = trimHeaderSpace(value);
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  std::vector<byteRange> out;
  bool any = false;
  while (!value.empty()) {
    const auto comma = std::min(value.find(','), value.size());
    const std::string_view spec = trimHeaderSpace(value.substr(0, comma));
    value.remove_prefix(comma == value.size() ? comma : comma + 1);
    if (spec.empty()) continue;  // empty list elements are allowed
    any = true;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view first = spec.substr(0, dash);
    const std::string_view last = spec.substr(dash + 1);
    if (first.empty()) {
      // A suffix: the last N bytes.
      std::uint64_t n = 0;
      if (!parseServeNumber(last, n)) return std::nullopt;
      if (n == 0 || size == 0) continue;
      n = std::min(n, size);
      out.push_back({size - n, n});
      continue;
    }
    std::uint64_t start = 0;
    if (!parseServeNumber(first, start)) return std::nullopt;
    std::uint64_t end = size == 0 ? 0 : size - 1;
    if (!last.empty()) {
      if (!parseServeNumber(last, end) || end < start) return std::nullopt;
      if (size > 0) end = std::min(end, size - 1);
    }
    if (start >= size) continue;  // does not overlap
    out.push_back({start, end - start + 1});
  }
  if (!any) return std::nullopt;
  return out;
}

void serveContent(const httpRequest& req, httpResponse& res, std::string_view name, std::string_view etag,
                  std::string_view bytes, std::shared_ptr<const void> owner) {
  const bool readOnly = req.method == "GET" || req.method == "HEAD";
  if (!etag.empty()) res.setHeader("ETag", std::string(etag));

  // Preconditions, in the order HTTP evaluates them.
  if (const auto ifMatch = req.header("If-Match"); !ifMatch.empty()) {
    if (!entityTagListMatches(ifMatch, etag, true)) {
      refuse(res, 412, "412 Precondition Failed");
      return;
    }
  }
  if (const auto ifNoneMatch = req.header("If-None-Match"); !ifNoneMatch.empty()) {
    if (entityTagListMatches(ifNoneMatch, etag, false)) {
      if (!readOnly) {
        refuse(res, 412, "412 Precondition Failed");
        return;
      }
      // Not modified: the validator and cache rules stay, the body and what
      // describes it go.
      res.status = 304;
      res.clearBody();
      std::erase_if(res.headers, [](const httpHeader& h) {
        return sameHeaderWord(h.name, "Content-Type") || sameHeaderWord(h.name, "Content-Length") ||
               sameHeaderWord(h.name, "Content-Encoding");
      });
      return;
    }
  }

  const std::uint64_t size = bytes.size();
  if (res.header("Content-Type").empty()) res.setHeader("Content-Type", staticContentType(name, bytes));
  res.setHeader("Accept-Ranges", "bytes");
  const auto answerWhole = [&] {
    res.status = 200;
    res.clearBody();
    res.bodyViews = {bytes};
    res.viewOwner = std::move(owner);
  };

  const auto rangeValue = req.header("Range");
  if (!readOnly || rangeValue.empty()) {
    answerWhole();
    return;
  }
  // A Range under a validator that no longer holds asks for the whole.
  if (const auto ifRange = trimHeaderSpace(req.header("If-Range")); !ifRange.empty()) {
    bool weak = false;
    std::string_view tag;
    std::string_view s = ifRange;
    const bool isTag = nextEntityTag(s, weak, tag);
    if (!isTag || weak || !entityTagListMatches(ifRange, etag, true)) {
      answerWhole();
      return;
    }
  }
  const auto ranges = parseByteRanges(rangeValue, size);
  if (!ranges) {
    answerWhole();
    return;
  }
  if (ranges->empty() || ranges->size() > maxByteRanges) {
    refuse(res, 416, "416 Requested Range Not Satisfiable");
    res.setHeader("Content-Range", fmt::format("bytes */{}", size));
    return;
  }
  std::uint64_t asked = 0;
  for (const auto& r : *ranges) asked += r.length;
  // Overlapping ranges that add up to more than the whole cost the sender
  // more than the whole does.
  if (asked > size) {
    answerWhole();
    return;
  }
  res.clearBody();
  res.status = 206;
  res.viewOwner = std::move(owner);
  if (ranges->size() == 1) {
    const byteRange& r = ranges->front();
    res.setHeader("Content-Range", contentRange(r, size));
    res.bodyViews = {bytes.substr(r.start, r.length)};
    return;
  }
  // Several ranges: the part headers live in one string the answer keeps,
  // the parts' bytes stay views.
  const std::string type(res.header("Content-Type"));
  const std::string boundary = multipartBoundary();
  auto frames = std::make_shared<std::vector<std::string>>();
  frames->reserve(ranges->size() + 1);
  for (std::size_t i = 0; i < ranges->size(); ++i) {
    frames->push_back(fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: {}\r\n\r\n", i == 0 ? "" : "\r\n",
                                  boundary, type, contentRange((*ranges)[i], size)));
  }
  frames->push_back(fmt::format("\r\n--{}--\r\n", boundary));
  for (std::size_t i = 0; i < ranges->size(); ++i) {
    res.bodyViews.push_back((*frames)[i]);
    res.bodyViews.push_back(bytes.substr((*ranges)[i].start, (*ranges)[i].length));
  }
  res.bodyViews.push_back(frames->back());
  res.viewOwner = std::make_shared<std::pair<std::shared_ptr<const void>, decltype(frames)>>(std::move(res.viewOwner),
                                                                                             std::move(frames));
  res.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
}

}  // namespace qv
