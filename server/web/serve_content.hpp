#pragma once
// Serving one representation under HTTP's conditional and range rules, with
// its entity tag as the only validator (embedded files have no modification
// time): If-Match, If-None-Match, If-Range, byte ranges and HEAD.
#include "net/http.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Whether a list of entity tags (an If-Match or If-None-Match value) holds
// one equal to `etag`: "*" matches any; the strong comparison wants both
// tags strong and their opaque parts equal, the weak one ignores "W/". An
// empty `etag` (a representation without one) matches only "*".
bool entityTagListMatches(std::string_view list, std::string_view etag, bool strong);

struct byteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// The byte ranges a Range value asks of a representation of `size` bytes.
// nullopt when the value is not a "bytes=" range set the server reads (it
// is then ignored); an empty list when it is one but no range overlaps the
// representation (416).
std::optional<std::vector<byteRange>> parseByteRanges(std::string_view value, std::uint64_t size);

// The most ranges one request may name; more answer 416.
inline constexpr std::size_t maxByteRanges = 100;

// Answers `req` with `bytes` as the representation named `name` whose entity
// tag is `etag` (set as "ETag" unless empty). The bytes must stay valid while
// the answer is written: `owner` keeps them, or they outlive every answer (the
// embedded files). Headers already on `res` (cache rules, a content type, a
// content coding) stay, except on the 412 and 416 refusals, which are plain
// text without the representation's content coding and entity tag. What is
// sent:
// - If-Match without a strong match: 412; else If-None-Match with a weak
//   match: 304 for GET and HEAD, 412 for other methods;
// - for GET and HEAD, a Range (honoured only when If-Range, if present, is
//   the strong entity tag): 206 with the one range, or multipart/byteranges
//   for several; 416 with "Content-Range: bytes */<size>" when none fits or
//   too many are named; a range set asking for more than the whole is
//   answered whole;
// - otherwise 200 with the whole. "Content-Type" comes from the name's
//   extension when `res` has none; "Accept-Ranges: bytes" is always set.
// HEAD gets the same status and headers, without the body (the server drops
// it).
void serveContent(const httpRequest& req, httpResponse& res, std::string_view name, std::string_view etag,
                  std::string_view bytes, std::shared_ptr<const void> owner = nullptr);

}  // namespace qv
