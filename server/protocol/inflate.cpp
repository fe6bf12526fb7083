/*
 * Inflates a zlib stream held in memory into one growing, capped buffer; the loop leaves by break
 * on success and failure alike, so the one inflateEnd after it releases zlib's state on both
 * paths.
 */
#include "protocol/inflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace qv {

result<std::vector<std::uint8_t>> inflateMessage(std::span<const std::uint8_t> compressed, std::size_t limit) {
  if (compressed.size() > std::numeric_limits<uInt>::max()) return fail(error("zlib: input too large"));
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return fail(error("zlib: cannot initialise"));
  z.next_in = const_cast<Bytef*>(compressed.data());
  z.avail_in = static_cast<uInt>(compressed.size());
  std::vector<std::uint8_t> out;
  // One byte beyond the limit tells a stream that ends exactly at it from one
  // that goes on.
  const std::size_t room = limit + 1;
  // The first guess is four times the input but at least 4096: 100 bytes start with 4096, 10000
  // with 40000.
  std::size_t chunk = std::min<std::size_t>(room, std::max<std::size_t>(4096, compressed.size() * 4));
  error err;
  for (;;) {
    const std::size_t have = out.size();
    const std::size_t grow = std::min(chunk, room - have);
    out.resize(have + grow);
    z.next_out = out.data() + have;
    z.avail_out = static_cast<uInt>(grow);
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.resize(out.size() - z.avail_out);
    // Tested before rc, since a stream may end in the very call that yields byte limit + 1.
    if (out.size() > limit) {
      err = errorf("inflated game message exceeds {} bytes", limit);
      break;
    }
    if (rc == Z_STREAM_END) break;
    // A full chunk may mean that more output is waiting, so go on with twice the space.
    if (rc == Z_OK && z.avail_out == 0) {
      chunk *= 2;
      continue;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
      err = error("unexpected EOF");  // the input ended inside the stream
    } else {
      err = errorf("zlib: {}", z.msg ? z.msg : "inflate failed");
    }
    break;
  }
  inflateEnd(&z);
  if (err) return fail(err);
  return out;
}

}  // namespace qv
