/*
 * Decides whether a client takes gzip and produces the gzip bytes. The request form joins the
 * Accept-Encoding fields into one list for the parser, which weighs each element through qvalue
 * and keeps the highest weight seen for gzip and for "*". Compression runs in a single call, and
 * an empty result can only mean failure, since even empty input yields a gzip header and trailer.
 */
#include "web/content_coding.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace qv {

namespace {

// A weight in thousandths: "0" to "1" with at most three decimals.
std::optional<int> qvalue(std::string_view s) {
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return std::nullopt;
  int thousandths = s[0] == '1' ? 1000 : 0;
  if (s.size() == 1) return thousandths;
  // At most five characters: the digit, the point and three decimals. "0." with no decimals passes
  // as 0.
  if (s[1] != '.' || s.size() > 5) return std::nullopt;
  int scale = 100;
  for (const char c : s.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    // "0.25" adds 2 * 100, then 5 * 10, which makes 250.
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  // Only a leading 1 can go over: "1.000" passes, "1.001" comes to 1001 and is malformed.
  return thousandths <= 1000 ? std::optional<int>(thousandths) : std::nullopt;
}

}  // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
  // The highest weight given to gzip and to "*"; -1 while not named.
  int gzip = -1, any = -1;
  std::string_view rest = acceptEncoding;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view element = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);

    const auto semicolon = element.find(';');
    const std::string_view coding = trimHeaderSpace(element.substr(0, semicolon));
    if (coding.empty()) continue;
    std::optional<int> weight = 1000;
    std::string_view params = semicolon == std::string_view::npos ? std::string_view{} : element.substr(semicolon + 1);
    while (weight && !params.empty()) {
      const auto next = params.find(';');
      const std::string_view param = params.substr(0, next);
      params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
      const auto eq = param.find('=');
      if (eq != std::string_view::npos && sameHeaderWord(trimHeaderSpace(param.substr(0, eq)), "q"))
        weight = qvalue(trimHeaderSpace(param.substr(eq + 1)));
    }
    // A malformed weight drops the whole element, so "gzip;q=2" leaves gzip unnamed and "*" can
    // still decide.
    if (!weight) continue;
    if (sameHeaderWord(coding, "gzip") || sameHeaderWord(coding, "x-gzip")) {
      gzip = std::max(gzip, *weight);
    } else if (coding == "*") {
      any = std::max(any, *weight);
    }
  }
  // A named gzip outranks the wildcard: "gzip;q=0, *" ends with 0 and 1000 and is refused.
  return gzip >= 0 ? gzip > 0 : any > 0;
}

bool acceptsGzip(const httpRequest& req) {
  std::string all;
  for (const httpHeader& h : req.headers) {
    if (!sameHeaderWord(h.name, "Accept-Encoding")) continue;
    // The comma keeps the last coding of one field apart from the first of the next.
    if (!all.empty()) all += ',';
    all += h.value;
  }
  return acceptsGzip(all);
}

std::string gzipCompressed(std::string_view bytes, int level) {
  // zlib counts input and output in uInt, so a larger size would be cut short by the casts below.
  if (bytes.size() > std::numeric_limits<uInt>::max()) return {};
  z_stream z{};
  // 15 + 16: the largest window, with the gzip header and trailer.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  const uLong bound = deflateBound(&z, static_cast<uLong>(bytes.size()));
  if (bound > std::numeric_limits<uInt>::max()) {
    deflateEnd(&z);
    return {};
  }
  std::string out(bound, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The bound leaves room for the whole stream in one call.
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string{};
}

}  // namespace qv
