// The HTTP/1.1 answer writes over TLS.
#include "net/http_connection.hpp"

namespace qv::http1 {

template awaitable<bool> writeResponse(tlsStream&, const httpResponse&, unsigned, bool, bool);

}  // namespace qv::http1
