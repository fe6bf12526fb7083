// The HTTP/1.1 answer writes and body reads over plain TCP.
#include "net/http_connection.hpp"

namespace qv::http1 {

template awaitable<bool> writeResponse(tcp::socket&, const httpResponse&, unsigned, bool, bool);
template awaitable<error> readBodyBytes(pendingBody<tcp::socket>&, std::string*, std::size_t);

}  // namespace qv::http1
