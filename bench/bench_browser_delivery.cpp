// The browser client's bulk routes beside bare static files of the same
// sizes, served by one HTTP server of this process in the same run:
//   - GET /browser-startup (the start-up chunks, sent as views of the data
//     file) beside a static file of the answer's size (copied into each
//     answer, as the static route does);
//   - GET /browser-resource-index served warm (built once, then served from
//     memory) beside a static file of the flattened index's size.
// Each pair runs the same load: --clients keep-alive connections on threads
// of their own, each asking --requests times. Reported per route: answers per
// second, MiB per second, and the server process's peak resident memory
// during that route alone (VmHWM, reset between routes through
// /proc/self/clear_refs).
//
//   bench_browser_delivery [--chunks 48] [--records 200000] [--clients 4] [--requests 40]
#include "browser/browser_resources.hpp"
#include "browser/browser_startup.hpp"
#include "net/await.hpp"
#include "net/http.hpp"
#include "net/io_runtime.hpp"
#include "web/router.hpp"
#include "web/static_files.hpp"

#include "support/net_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/core.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

namespace asio = boost::asio;

long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// One keep-alive connection asking `requests` times; answers the body bytes.
std::uint64_t fetchLoop(int port, const std::string& path, int requests) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<char> buf(1 << 20);
  std::uint64_t total = 0;
  std::string pending;
  for (int i = 0; i < requests; ++i) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
    // The header, then exactly Content-Length bytes.
    std::size_t headerEnd;
    while ((headerEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        ::close(fd);
        return total;
      }
      pending.append(buf.data(), static_cast<std::size_t>(n));
    }
    const auto at = pending.find("Content-Length: ");
    std::uint64_t left = at < headerEnd ? std::strtoull(pending.c_str() + at + 16, nullptr, 10) : 0;
    total += left;
    const std::size_t inBuffer = std::min<std::uint64_t>(left, pending.size() - headerEnd - 4);
    left -= inBuffer;
    pending.erase(0, headerEnd + 4 + inBuffer);
    while (left > 0) {
      const ssize_t n = ::recv(fd, buf.data(), std::min<std::uint64_t>(buf.size(), left), 0);
      if (n <= 0) {
        ::close(fd);
        return total;
      }
      left -= static_cast<std::uint64_t>(n);
    }
  }
  ::close(fd);
  return total;
}

struct figures {
  double answersPerSecond = 0;
  double mibPerSecond = 0;
  long peak = 0;
};

figures load(int port, const std::string& path, int clients, int requests) {
  resetPeak();
  std::atomic<std::uint64_t> bytes{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] { bytes += fetchLoop(port, path, requests); });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures f;
  f.answersPerSecond = clients * requests / seconds;
  f.mibPerSecond = static_cast<double>(bytes.load()) / (1 << 20) / seconds;
  f.peak = peakKiB();
  return f;
}

int run(int argc, char** argv) {
  int chunks = 48;
  int records = 200000;
  int clients = 4;
  int requests = 40;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--chunks") chunks = value;
    if (flag == "--records") records = value;
    if (flag == "--clients") clients = value;
    if (flag == "--requests") requests = value;
  }
  // A data file of twice the chunks, every other chunk asked for; an index
  // of one block chain with `records` entries (blocks of 1,000).
  const std::string root = std::string(clientTreeName) + "/";
  std::string data(static_cast<std::size_t>(2 * chunks) * browserChunkSize, '\0');
  for (std::size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i >> 12);
  std::vector<std::uint32_t> table;
  std::string tableText;
  for (int c = 0; c < chunks; ++c) {
    table.push_back(static_cast<std::uint32_t>(2 * c));
    tableText += (c == 0 ? "" : ",") + std::to_string(2 * c);
  }
  std::string index(76, '\0');
  const auto putLE = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) index[at + k] = static_cast<char>(v >> (8 * k));
  };
  const auto putBE = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) index[at + k] = static_cast<char>(v >> (8 * (3 - k)));
  };
  std::size_t link = 72;  // where the offset of the next block goes
  for (int done = 0; done < records; done += 1000) {
    const int n = std::min(1000, records - done);
    const std::size_t at = index.size();
    index.resize(at + 18 + 12 * static_cast<std::size_t>(n), '\0');
    putLE(link, static_cast<std::uint32_t>(at));
    link = at;
    index[at + 8] = static_cast<char>(n & 0xff);
    index[at + 9] = static_cast<char>(n >> 8);
    for (int e = 0; e < n; ++e) {
      const std::size_t entry = at + 18 + 12 * static_cast<std::size_t>(e);
      putLE(entry, static_cast<std::uint32_t>(done + e) * 64);
      putBE(entry + 4, 1000000u + static_cast<std::uint32_t>((done + e) % 7));
      putBE(entry + 8, static_cast<std::uint32_t>(done + e) * 2654435761u);
    }
  }
  auto flat = readBrowserResourceOffsets(index);
  if (!flat) {
    std::fprintf(stderr, "index: %s\n", flat.error().message().c_str());
    return 1;
  }
  const std::size_t startupBytes = table.size() * browserChunkSize;
  const std::size_t indexBytes = flat->size();
  const assetTable versions = {{root + "cd_image/data/db/ResourceDatabase.dat", "\"data\""},
                               {root + "cd_image/data/db/ResourceDatabase.idx", "\"index\""}};
  const assetTable aliases;
  const embeddedFS tree = embeddedFS::fromFiles({
      {root + "cd_image/data/db/ResourceDatabase.dat", std::move(data)},
      {root + "cd_image/data/db/ResourceDatabase.idx", std::move(index)},
      {std::string(startupChunkTablePath), tableText + "\n"},
      {"bare/startup.bin", std::string(startupBytes, 's')},
      {"bare/index.bin", std::string(indexBytes, 'i')},
  });
  const browserAssetTree assets{tree, &versions, &aliases};

  router r;
  r.handle("GET /browser-startup", browserStartup(assets));
  r.handle("GET /browser-resource-index", browserResourceIndex(assets, std::make_shared<browserResourceSlot>()));
  r.handle("GET /bare/startup.bin", staticFile(tree, "bare/startup.bin"));
  r.handle("GET /bare/index.bin", staticFile(tree, "bare/index.bin"));
  if (r.err()) {
    std::fprintf(stderr, "routes: %s\n", r.err().message().c_str());
    return 1;
  }
  netRuntime net(4);
  const int port = testing::freePort();
  auto server = std::make_shared<httpServer>(port, r.handler());
  auto served = asio::co_spawn(asio::make_strand(net.context()), server->listenAndServe(), asio::use_future);
  if (!testing::waitAccepting(port)) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  // Warm the index once, as a running server has.
  fetchLoop(port, "/browser-resource-index", 1);

  fmt::print("answers: startup {} MiB ({} chunks), index {} bytes ({} records); {} clients x {} requests\n",
             startupBytes >> 20, table.size(), indexBytes, records, clients, requests);
  fmt::print("{:<28} {:>12} {:>10} {:>14}\n", "route", "answers/s", "MiB/s", "peak RSS MiB");
  const auto show = [](const std::string& name, const figures& f) {
    fmt::print("{:<28} {:>12.1f} {:>10.1f} {:>14.1f}\n", name, f.answersPerSecond, f.mibPerSecond, f.peak / 1024.0);
  };
  const figures startup = load(port, "/browser-startup", clients, requests);
  show("/browser-startup", startup);
  const figures bareStartup = load(port, "/bare/startup.bin", clients, requests);
  show("static file, same size", bareStartup);
  const figures indexed = load(port, "/browser-resource-index", clients, requests * 20);
  show("/browser-resource-index", indexed);
  const figures bareIndex = load(port, "/bare/index.bin", clients, requests * 20);
  show("static file, same size", bareIndex);
  fmt::print(
      "ratios (route / static): startup throughput {:.2f}, peak RSS {:.2f}; index throughput {:.2f}, "
      "peak RSS {:.2f}\n",
      startup.mibPerSecond / bareStartup.mibPerSecond, static_cast<double>(startup.peak) / bareStartup.peak,
      indexed.mibPerSecond / bareIndex.mibPerSecond, static_cast<double>(indexed.peak) / bareIndex.peak);
  server->close();
  served.wait();
  return 0;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) { return qv::run(argc, argv); }
