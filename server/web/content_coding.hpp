#pragma once
// Gzip for answers: whether a request accepts it, and the compressed bytes.
#include "net/http.hpp"

#include <string>
#include <string_view>

namespace qv {

// Whether an Accept-Encoding value accepts gzip: its comma-separated codings
// compare without case and may carry a ";q=" weight (1 without one). "gzip"
// or "x-gzip" named with a weight above 0 accepts, named with q=0 refuses;
// unnamed, "*" decides the same way. No value, or one naming neither,
// does not accept. An element with a malformed weight counts as absent.
bool acceptsGzip(std::string_view acceptEncoding);
// The same over all of the request's Accept-Encoding fields, read as one list.
bool acceptsGzip(const httpRequest& req);

// `bytes` as one gzip member at the given zlib level (1-9); "" when zlib fails.
std::string gzipCompressed(std::string_view bytes, int level);

}  // namespace qv
