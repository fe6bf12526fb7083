#pragma once
// Runs a request handler to its end on a small network runtime, for tests
// that call handlers directly instead of over a socket.
#include "net/await.hpp"
#include "net/http.hpp"
#include "net/io_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv::testing {

inline httpRequest makeRequest(std::string method, std::string target, std::vector<httpHeader> headers = {}) {
  httpRequest req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = std::move(headers);
  req.remote = netAddress{"10.1.2.3", 40000};
  return req;
}

// Serves one request; the response, or a 599 when the handler did not end in
// a minute (a guard against a hang: password hashing alone can take seconds
// when many tests share two cores).
inline httpResponse serveOnce(netRuntime& net, const httpHandler& handler, httpRequest req) {
  auto request = std::make_shared<httpRequest>(std::move(req));
  auto response = std::make_shared<httpResponse>();
  const httpHandler h = handler;
  auto done = boost::asio::co_spawn(
      boost::asio::make_strand(net.context()), [h, request, response] { return h(*request, *response); },
      boost::asio::use_future);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    httpResponse late;
    late.status = 599;
    return late;
  }
  done.get();
  // A shared body is what the answer carries: tests read it as the body.
  if (response->sharedBody) response->body = std::string(response->sharedBody->bytes());
  // So are views of files.
  if (!response->bodyViews.empty()) response->body = response->contentBytes();
  return *response;
}

}  // namespace qv::testing
