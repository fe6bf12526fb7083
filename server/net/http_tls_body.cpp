// The HTTP/1.1 request body reads over TLS.
#include "net/http_connection.hpp"

namespace qv::http1 {

template awaitable<error> readBodyBytes(pendingBody<tlsStream>&, std::string*, std::size_t);

}  // namespace qv::http1
