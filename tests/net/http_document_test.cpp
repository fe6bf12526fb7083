// A large shared document goes out of its sealed file over plain HTTP/1.1
// with the bytes a copied body would have, also to a client that reads
// slowly after the server dropped the document, and a client that leaves
// mid-answer costs only its own connection.
#include "net/await.hpp"
#include "net/http.hpp"
#include "net/io_runtime.hpp"
#include "support/net_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::tcpClient;

std::string patterned(std::size_t n, char first) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + (i * 7 + i / 4093) % 26);
  return s;
}

// "/doc" answers the current shared document, "/copy" the same bytes as a
// plain body, "/tiny" a small shared one; a fixed Date makes answers comparable.
struct documentRoutes {
  std::mutex mu;
  std::shared_ptr<const sharedDocument> current;

  std::shared_ptr<const sharedDocument> document() {
    std::lock_guard lock(mu);
    return current;
  }
  void replace(std::shared_ptr<const sharedDocument> d) {
    std::lock_guard lock(mu);
    current = std::move(d);
  }
};

awaitable<void> serveDocument(documentRoutes& routes, httpRequest& req, httpResponse& res) {
  res.setHeader("Content-Type", "application/json");
  res.setHeader("Date", "Tue, 01 Dec 2026 10:00:00 GMT");
  if (req.target == "/doc") {
    res.sharedBody = routes.document();
  } else if (req.target == "/copy") {
    res.body = std::string(routes.document()->bytes());
  } else if (req.target == "/views") {
    // The document's bytes as views it keeps, in uneven slices.
    const auto doc = routes.document();
    const std::string_view all = doc->bytes();
    res.bodyViews = {all.substr(0, 7), all.substr(7, all.size() / 2), all.substr(7 + all.size() / 2)};
    res.viewOwner = doc;
  } else if (req.target == "/tiny") {
    res.sharedBody = shareDocument("{\"tiny\":true}");
  } else {
    writeNotFound(res);
  }
  co_return;
}

// The answers of one connection, cut by their Content-Length (a HEAD answer
// has none of its body).
std::vector<std::string> answers(const std::string& all, const std::vector<bool>& heads) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (const bool head : heads) {
    const std::size_t bodyAt = all.find("\r\n\r\n", at);
    if (bodyAt == std::string::npos) break;
    const std::size_t lengthAt = all.find("Content-Length: ", at);
    const std::size_t n = head || lengthAt > bodyAt ? 0 : std::stoul(all.substr(lengthAt + 16));
    const std::size_t end = std::min(all.size(), bodyAt + 4 + n);
    out.push_back(all.substr(at, end - at));
    at = end;
  }
  return out;
}

TEST(SharedDocument, ALargeOneIsHeldInASealedFileOfItsBytesAndASmallOneIsNot) {
  const std::string bytes = patterned(1 << 20, 'a');
  const auto big = shareDocument(bytes);
  ASSERT_GE(big->file(), 0);
  const int seals = ::fcntl(big->file(), F_GET_SEALS);
  for (const int seal : {F_SEAL_WRITE, F_SEAL_SHRINK, F_SEAL_GROW, F_SEAL_SEAL}) EXPECT_TRUE(seals & seal) << seal;
  EXPECT_LT(::pwrite(big->file(), "x", 1, 0), 0);
  std::string inFile(bytes.size() + 1, '\0');
  EXPECT_EQ(::pread(big->file(), inFile.data(), inFile.size(), 0), static_cast<ssize_t>(bytes.size()));
  inFile.resize(bytes.size());
  EXPECT_TRUE(inFile == bytes);
  EXPECT_TRUE(big->bytes() == bytes);
  EXPECT_EQ(shareDocument(std::string(sharedDocumentFileSize - 1, 'x'))->file(), -1);
}

TEST(SharedDocument, GoesOutFromItsFileWithTheBytesOfACopiedBody) {
  netRuntime net(2);
  documentRoutes routes;
  routes.replace(shareDocument(patterned(16 << 20, 'a')));
  const int port = testing::freePort();
  const httpHandler handler = [&routes](httpRequest& req, httpResponse& res) {
    return serveDocument(routes, req, res);
  };
  auto server = std::make_shared<httpServer>(port, handler);
  auto served = asio::co_spawn(asio::make_strand(net.context()), server->listenAndServe(), asio::use_future);
  ASSERT_TRUE(testing::waitAccepting(port));

  // One kept-alive connection: the document from its file, as a copied body,
  // its HEAD both ways, a small shared one, the document again.
  {
    auto conn = tcpClient::connect(port);
    ASSERT_TRUE(conn);
    const auto request = [](const char* method, const char* target, bool last = false) {
      return std::string(method) + " " + target + " HTTP/1.1\r\nHost: x\r\n" + (last ? "Connection: close\r\n" : "") +
             "\r\n";
    };
    ASSERT_FALSE(conn->write(request("GET", "/doc") + request("GET", "/copy") + request("HEAD", "/doc") +
                             request("HEAD", "/copy") + request("GET", "/tiny") + request("GET", "/views") +
                             request("HEAD", "/views") + request("GET", "/doc", true)));
    auto all = conn->readToEnd(20s);
    ASSERT_TRUE(all) << all.error().message();
    auto got = answers(*all, {false, false, true, true, false, false, true, false});
    ASSERT_EQ(got.size(), 8u) << all->size();
    // Views go out as the same answer, and their HEAD as the others'.
    EXPECT_TRUE(got[5] == got[1]) << got[5].size();
    EXPECT_EQ(got[6], got[3]);
    got.erase(got.begin() + 5, got.begin() + 7);
    EXPECT_TRUE(got[0] == got[1]) << got[0].size() << " " << got[1].size();
    EXPECT_NE(got[0].find("Content-Length: 16777216\r\n"), std::string::npos);
    EXPECT_TRUE(got[0].ends_with(routes.document()->bytes()));
    EXPECT_EQ(got[2], got[3]);
    EXPECT_TRUE(got[4].ends_with("\r\n\r\n{\"tiny\":true}")) << got[4];
    EXPECT_NE(got[5].find("Connection: close"), std::string::npos);
    EXPECT_TRUE(got[5].ends_with(routes.document()->bytes()));
  }

  // A client that reads slowly, after the server has put up another
  // document and dropped its own hold on the first: its answer stays whole.
  {
    auto conn = tcpClient::connect(port);
    ASSERT_TRUE(conn);
    const int small = 16 << 10;
    ASSERT_EQ(::setsockopt(conn->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    const std::string first(routes.document()->bytes());
    ASSERT_FALSE(conn->write("GET /doc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto begun = conn->readSome();
    ASSERT_TRUE(begun && !begun->empty());
    routes.replace(shareDocument(patterned(16 << 20, 'b')));
    std::this_thread::sleep_for(200ms);
    auto rest = conn->readToEnd(20s);
    ASSERT_TRUE(rest) << rest.error().message();
    const std::string all = *begun + *rest;
    EXPECT_TRUE(all.ends_with(first)) << all.size();
    EXPECT_EQ(all.size() - all.find("\r\n\r\n") - 4, first.size());
  }

  // A client that leaves mid-answer ends only its own connection.
  {
    auto conn = tcpClient::connect(port);
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->write("GET /doc HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(conn->readSome());
    conn->close();
    auto next = tcpClient::connect(port);
    ASSERT_TRUE(next);
    ASSERT_FALSE(next->write("GET /tiny HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto all = next->readToEnd(10s);
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_TRUE(all->ends_with("{\"tiny\":true}")) << *all;
  }

  server->close();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(served.get(), httpServer::closedServer());
}

}  // namespace
}  // namespace qv
