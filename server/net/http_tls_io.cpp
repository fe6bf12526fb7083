// The HTTP/1.1 answer writes and body reads over TLS.
#include "net/http_connection.hpp"

namespace qv::http1 {

template awaitable<bool> writeResponse(tlsStream&, const httpResponse&, unsigned, bool, bool);
template awaitable<error> readBodyBytes(pendingBody<tlsStream>&, std::string*, std::size_t);

}  // namespace qv::http1
