#pragma once
// HTTP/1.1 servers (plain and TLS) on the network io_context, and serveHTTP,
// which ties a server and each of its requests to the service registry.
// Network layer only.
#include "net/conn.hpp"
#include "task/service_tasks.hpp"
#include "task/signal.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

class webSocket;
struct webSocketOffer;

struct httpHeader {
  std::string name;
  std::string value;
};

struct httpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  unsigned version = 11;
  std::vector<httpHeader> headers;
  // Empty until the handler reads it with readBody (or, where a server reads
  // whole requests, the whole body with no bodyReader).
  std::string body;
  // Reads the body into `body`, at most the given number of bytes; set by
  // the server that read the header and valid while the handler runs.
  std::function<awaitable<error>(httpRequest&, std::size_t)> bodyReader;
  netAddress remote;
  bool tls = false;
  // Accepts this request's WebSocket upgrade (net/websocket.hpp); set by the
  // HTTP/1.1 server only, valid while the handler runs. A foreign Origin
  // (another host than Host, compared without case; no Origin passes) is
  // answered 403 in the response; any other refusal was answered by the
  // WebSocket layer itself. Once accepted, the connection ends when the
  // handler returns and the response is never sent.
  std::function<awaitable<result<std::shared_ptr<webSocket>>>(const webSocketOffer&)> acceptWebSocket;
  // The request's context: closed when the request is cancelled (its
  // connection closed, the server stopped, or the handler returned).
  signal cancelled;
  // Set by routers: what a mount took off the front of the path, and the
  // values of the matched pattern's wildcards.
  std::string strippedPrefix;
  std::vector<std::pair<std::string, std::string>> pathValues;

  // The first value of a header (names compare without case), "" when absent.
  std::string_view header(std::string_view name) const;
  // The value of a wildcard of the matched pattern, "" when it has none.
  std::string_view pathValue(std::string_view name) const;
};

// A body shared by many answers (a cached document), made once. A large one
// is also held in a sealed in-memory file: a plain HTTP/1.1 connection then
// hands the file's pages to the socket (sendfile) instead of copying the
// bytes into it, and the seal keeps those pages as they are while a socket
// still refers to them. Each answer holds the document until it is written.
class sharedDocument {
 public:
  explicit sharedDocument(std::string bytes);
  ~sharedDocument();
  sharedDocument(const sharedDocument&) = delete;
  sharedDocument& operator=(const sharedDocument&) = delete;

  std::string_view bytes() const { return bytes_; }
  // The sealed file holding the same bytes; -1 for a small document or when
  // the system gave none (the bytes are then written as any body is).
  int file() const { return file_; }

 private:
  std::string bytes_;
  int file_ = -1;
};

// Documents from this size on get their sealed file: below it, a copy into
// the socket costs less than handing it pages.
inline constexpr std::size_t sharedDocumentFileSize = 32 << 10;

inline std::shared_ptr<const sharedDocument> shareDocument(std::string bytes) {
  return std::make_shared<const sharedDocument>(std::move(bytes));
}

struct httpResponse {
  int status = 200;
  std::vector<httpHeader> headers;
  std::string body;
  // A body shared with other answers (a cached document): sent instead of
  // `body` when set, without a copy per request.
  std::shared_ptr<const sharedDocument> sharedBody;
  // A body of views sent one after another without a copy, instead of
  // `body` and `sharedBody` when not empty: slices of bytes that `viewOwner`
  // keeps alive, or that outlive every answer (the embedded files). This is
  // how a large file, a range of it or a list of its slices goes out without
  // being copied into the answer.
  std::vector<std::string_view> bodyViews;
  std::shared_ptr<const void> viewOwner;

  // The bytes the answer carries when they are one piece: the only view,
  // else the shared body when set, else `body`. With several views use
  // contentSize and copyContent.
  std::string_view content() const {
    if (bodyViews.size() == 1) return bodyViews.front();
    return sharedBody ? sharedBody->bytes() : std::string_view(body);
  }
  std::size_t contentSize() const;
  // Copies at most `n` bytes of the content from `offset` on; answers how
  // many were copied.
  std::size_t copyContent(std::size_t offset, char* out, std::size_t n) const;
  // The whole content as one string (tests, small answers).
  std::string contentBytes() const;
  // Drops every kind of body.
  void clearBody();

  // Sets a header, replacing earlier values of the same name.
  void setHeader(std::string_view name, std::string value);
  std::string_view header(std::string_view name) const;
};

using httpHandler = std::function<awaitable<void>(httpRequest&, httpResponse&)>;

// Whether two protocol words (header names, codings) are the same without
// regard to ASCII case.
bool sameHeaderWord(std::string_view a, std::string_view b);
// A header value's part without the spaces and tabs around it.
std::string_view trimHeaderSpace(std::string_view s);

// A plain-text error answer: the status, "text/plain; charset=utf-8" and the
// text followed by a line break.
void writePlainError(httpResponse& res, int status, std::string_view text);
// The answer to a path nobody serves: 404 "404 page not found".
void writeNotFound(httpResponse& res);

// The largest request body any route may read; a request that declares a
// bigger one gets 413 with its header.
inline constexpr std::size_t maxRequestBody = 10 << 20;
// What all request bodies being read or held by their handlers may take
// together, per process.
inline constexpr std::size_t maxRequestBodies = 64 << 20;

// readBody's refusals, compared by identity: a body over the route's limit
// (answered 413), and one that would take request bodies past their bound
// (answered 503).
const error& requestBodyTooLarge();
const error& requestBodiesBusy();

// Reads the request's body into `req.body` once its route knows its limit:
// at most `limit` bytes (at most maxRequestBody) and only while request
// bodies stay within maxRequestBodies. A body nobody reads is never buffered.
// A second call answers the first one's outcome.
awaitable<error> readBody(httpRequest& req, std::size_t limit);
// readBody for a handler: on failure it writes the answer (413, 503, or 400
// for a body that could not be read) and answers false.
awaitable<bool> readBodyOrRefuse(httpRequest& req, httpResponse& res, std::size_t limit);
// How long a request's header may take to arrive, counted from the
// connection's start or the end of the previous answer; then the connection
// is closed. The server's only time-out.
inline constexpr std::chrono::milliseconds requestHeaderTimeout{30000};

class descriptorBudget;

class httpServer : public std::enable_shared_from_this<httpServer> {
 public:
  httpServer(int port, httpHandler handler);
  ~httpServer();

  int port() const { return port_; }
  // Read and replaced before the server runs.
  httpHandler handler() const;
  void setHandler(httpHandler h);
  // Replaced before the server runs (tests shorten it).
  void setHeaderTimeout(std::chrono::milliseconds timeout);
  // Gives the server a bound of its own on the memory of request bodies
  // instead of the process-wide one (tests).
  void setBodyMemory(std::size_t bytes);
  // Called once a run's listener takes connections (set before the run).
  void onListening(std::function<void()> listening);
  // Each connection takes a place in `budget` at its accept (or is closed at
  // once); it is proven by its first request, a WebSocket's by its accept
  // (after its handler's checks). Set before the run.
  void setDescriptorBudget(std::shared_ptr<descriptorBudget> budget);

  // Listens on all interfaces at the port and serves until closed; then ends
  // with closedServer(). Run on a strand.
  awaitable<error> listenAndServe();
  // The same over TLS, with the certificate chain and key (PEM) from files.
  awaitable<error> listenAndServeTLS(std::string certFile, std::string keyFile);
  // Closes the listener and every open connection at once; safe from any
  // thread. Later runs end at once with closedServer().
  void close();

  // The error of a run that ended because the server was closed.
  static const error& closedServer();

  // Internal, defined beside the implementation.
  struct state;

 private:
  struct tlsContext;
  awaitable<error> serve(std::shared_ptr<tlsContext> tls);
  const int port_;
  std::shared_ptr<state> st_;
};

// The request wrapper of serveHTTP: each request registers with `tasks` (its
// cancel operation cancels the request's context) before `inner` serves it;
// a refused request gets 503 "Server is shutting down.".
httpHandler registerRequests(std::shared_ptr<serviceTasks> tasks, httpHandler inner);

// Serves an HTTP server through the registry: every request registers (and
// gets 503 "Server is shutting down." when refused), the server registers
// with a cancel operation that closes it. `run` is the server's plain or TLS
// run; its closed-server end counts as no error.
awaitable<error> serveHTTP(std::shared_ptr<serviceTasks> tasks, std::shared_ptr<httpServer> server,
                           std::function<awaitable<error>()> run);

}  // namespace qv
