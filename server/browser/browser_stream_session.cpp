#include "browser/browser_stream_session.hpp"

#include "browser_stream/stream.hpp"
#include "chat/chat_runtime.hpp"
#include "browser_stream/stream_protocol.hpp"
#include "browser_stream/stream_registry.hpp"
#include "database/bans.hpp"
#include "net/await.hpp"
#include "net/memory_pipe.hpp"
#include "task/log.hpp"
#include "web/browser_identity.hpp"
#include "web/player_limit_guard.hpp"
#include "world/browser_streams.hpp"
#include "world/player_saves.hpp"
#include "world/state.hpp"
#include "world/world_runtime.hpp"
#include "world/zone_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

namespace qv {

namespace asio = boost::asio;

namespace {

// The zone's answer whether it holds a connected client of the character.
class zoneConnectionQuery final : public zoneCommand {
 public:
  explicit zoneConnectionQuery(std::uint32_t p) : player(p) {}
  error execute(server& zone) override {
    connected = zone.clients.contains(player);
    return {};
  }
  std::uint32_t player;
  bool connected = false;
};

// What the registry step decided.
struct streamLookup {
  enum kind { failed, closeWith, unknownResumed, found } what = failed;
  std::uint16_t code = 0;
  std::string reason;
  std::shared_ptr<browserStream> stream;
};

// Serves the game end of a new stream's pipe, then closes it.
awaitable<void> serveStreamGame(std::shared_ptr<const browserGameServers> games, bool chat,
                                std::shared_ptr<netConn> game) {
  const connHandler& serve = chat ? games->chat : games->world;
  const error err = co_await serve(game);
  if (err && !is(err, endOfStream())) logf("Browser session ended: {}", err.message());
  game->close();
}

// The output collector: the game's output into the stream, until either ends.
awaitable<void> collectStreamOutput(std::shared_ptr<browserStream> stream, std::shared_ptr<netConn> pipe,
                                    serviceEntry entry) {
  std::vector<std::uint8_t> buffer(streamFramePayload);
  for (;;) {
    const auto n = co_await pipe->read(buffer);
    if (!n) {
      const auto closeStream = [stream] { stream->close(); };
      co_await offload(closeStream);
      break;
    }
    if (!stream->appendOutput(std::span(buffer.data(), *n))) break;
  }
  entry.leave();
}

// The registry step of a handshake, on the registry's task.
streamLookup lookUpStream(server& srv, browserStreamMap& streams,
                          const std::shared_ptr<browserStreamRegistry>& registry,
                          const std::shared_ptr<const browserGameServers>& games, const asio::any_io_executor& ex,
                          const browserAdmission& a, const std::string& id, bool resuming) {
  streamLookup out;
  const auto session = browserSessionID(srv, a.credential);
  if (!session) {
    out.reason = session.error().message();
    return out;
  }
  if (*session != a.character) {
    out.what = streamLookup::closeWith;
    out.code = streamTakenOver;
    out.reason = "Browser credential was replaced";
    return out;
  }
  if (error err = srv.db ? checkGameBan(*srv.db, a.character, a.remoteAddress) : error("database is closed")) {
    if (!is(err, gameAccessBanned())) {
      out.reason = err.message();
      return out;
    }
    out.what = streamLookup::closeWith;
    out.code = 1008;
    out.reason = err.message();
    return out;
  }
  const auto it = streams.find(id);
  if (it == streams.end() && resuming) {
    out.what = streamLookup::unknownResumed;
    return out;
  }
  if (it != streams.end()) {
    if (it->second->character != a.character || it->second->chat != a.chat) {
      out.what = streamLookup::closeWith;
      out.code = 1008;
      out.reason = "Stream does not match this session";
      return out;
    }
    out.what = streamLookup::found;
    out.stream = it->second;
    return out;
  }
  // One browser cannot pile up streams (each has a game connection that
  // outlives its socket by minutes): past the caps, the oldest it no longer
  // holds a socket to goes, or the new one is refused.
  const std::string ip = peerIP(a.remoteAddress);
  const streamCapDecision cap = admitNewStream(streams, a.character, a.chat, ip, streamCaps{});
  if (!cap.admitted) {
    out.what = streamLookup::closeWith;
    out.code = 1008;
    out.reason = cap.refusal;
    return out;
  }
  for (const auto& old : cap.evicted) {
    if (const auto at = streams.find(old->id); at != streams.end() && at->second == old) streams.erase(at);
    old->close();
  }
  auto [own, game] = memoryPipe(netAddress{}, netAddress{});
  auto stream = std::make_shared<browserStream>(registry, srv.tasks, id, a.character, a.chat, own, ip);
  serviceEntry entry = enter(srv.tasks, [own] { own->close(); });
  if (!entry.accepted) {
    game->close();
    out.reason = closedConnection().message();
    return out;
  }
  streams[id] = stream;
  browserGameIdentity identity{a.character, a.credential, a.statusURL, stream};
  auto gameConn = browserGameConn(game, a.remoteAddress, std::move(identity));
  // The collector and the game share a strand: the pipe between them hands
  // over on one thread instead of waking another at every write.
  const auto strand = asio::make_strand(ex);
  asio::co_spawn(strand, collectStreamOutput(stream, own, std::move(entry)), asio::detached);
  asio::co_spawn(strand, serveStreamGame(games, a.chat, std::move(gameConn)), asio::detached);
  out.what = streamLookup::found;
  out.stream = std::move(stream);
  return out;
}

// What wakes a waiting sender: the stream's next change or its ticker,
// whichever comes first. A wake while the sender is busy is kept, so its
// next wait returns at once.
class streamSenderWake {
 public:
  // Keeps `resume` for the next wake (runs it at once after a kept one).
  // Answers true when the caller must now ask the stream for its next
  // change (`onChange`), then report a refusal through `refused`.
  bool wait(std::function<void()> resume) {
    std::unique_lock g(mu_);
    if (woken_) {
      woken_ = false;
      g.unlock();
      resume();
      return false;
    }
    resume_ = std::move(resume);
    if (listening_) return false;
    listening_ = true;
    return true;
  }
  void wake() {
    std::function<void()> resume;
    {
      std::lock_guard g(mu_);
      if (!resume_) {
        woken_ = true;
        return;
      }
      resume = std::exchange(resume_, nullptr);
    }
    resume();
  }
  // The stream had changed already and kept nothing of ours; or the change
  // it kept us for came. Either way the next wait asks it again.
  void refused() { changed(); }
  void changed() {
    {
      std::lock_guard g(mu_);
      listening_ = false;
    }
    wake();
  }

 private:
  std::mutex mu_;
  std::function<void()> resume_;
  bool woken_ = false;
  bool listening_ = false;  // the stream keeps a wait of ours
};

// Wakes the sender at every tick until it has ended (`ended`, or the timer
// cancelled).
awaitable<void> tickStreamSender(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<streamSenderWake> wake,
                                 qv::signal ended, std::chrono::steady_clock::time_point first,
                                 std::chrono::nanoseconds every) {
  for (auto at = first; !ended.closed(); at += every) {
    timer->expires_at(at);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    wake->wake();
  }
}

// The sender of one attached socket, from position `from`.
awaitable<void> sendStream(std::shared_ptr<browserStream> stream, std::shared_ptr<webSocket> ws, std::uint64_t from,
                           std::chrono::nanoseconds every, qv::signal ended) {
  using steady = std::chrono::steady_clock;
  const auto ex = co_await asio::this_coro::executor;
  browserStream::sendCursor cursor;
  cursor.position = from;
  auto nextTick = steady::now() + every;
  // One ticker and one wake for the sender's life: a wait makes no timer and
  // no signal, and a change resumes it with a single hand-over.
  const auto wake = std::make_shared<streamSenderWake>();
  const auto ticker = std::make_shared<asio::steady_timer>(ex);
  asio::co_spawn(ex, tickStreamSender(ticker, wake, ended, nextTick, every), asio::detached);
  for (;;) {
    bool tick = false;
    if (steady::now() >= nextTick) {
      tick = true;
      while (nextTick <= steady::now()) nextTick += every;
    }
    browserStream::sendStep step = stream->nextSend(ws.get(), cursor, tick);
    if (step.what == browserStream::sendStep::end) break;
    if (step.what == browserStream::sendStep::wait) {
      const auto arm = [&stream, &wake, seen = step.changes](std::function<void()> resume) {
        if (wake->wait(std::move(resume)) && !stream->onChange(seen, [wake] { wake->changed(); })) wake->refused();
      };
      co_await detail::suspendUntil(arm);
      continue;
    }
    error err;
    if (step.what == browserStream::sendStep::acknowledge) {
      const std::string& text = step.acknowledgement;
      err =
          co_await ws->writeMessage(false, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    } else {
      err = co_await ws->writeMessage(true, step.data);
    }
    if (err) break;
  }
  // The ticker ends with the timer, or at its next turn through `ended`.
  ticker->cancel();
  stream->detach(ws.get());
  if (!stream->closed()) ws->closeNow();
  ended.close();
}

// Takes the stream's input gate without blocking a thread.
awaitable<void> enterInput(browserStream& stream) {
  const auto arm = [&stream](std::function<void()> resume) {
    if (stream.input.enterOrWait(resume)) resume();
  };
  co_await detail::suspendUntil(arm);
}

// `receive` of the stream: one binary message from `ws`; false to refuse it.
awaitable<bool> receiveFrame(std::shared_ptr<browserStream> stream, std::shared_ptr<webSocket> ws,
                             std::span<const std::uint8_t> frame) {
  if (frame.size() < streamFrameHeader) co_return false;
  if (!stream->input.tryEnter()) co_await enterInput(*stream);
  const browserStream::receivePlan plan = stream->planReceive(ws.get(), frame);
  bool accepted = plan.what == browserStream::receivePlan::ignore;
  if (plan.what == browserStream::receivePlan::deliver) {
    const auto payload = frame.subspan(streamFrameHeader + plan.skip);
    auto pipe = std::static_pointer_cast<netConn>(stream->pipe);
    const error err = co_await pipe->write(payload);
    if (!err) {
      stream->finishReceive(payload.size());
      accepted = true;
    }
  }
  stream->input.leave();
  co_return accepted;
}

// (Reasons are views: g++ 12 destroys a temporary string passed to a
// coroutine twice.)
awaitable<void> closeAndWait(std::shared_ptr<webSocket> ws, std::uint16_t code, std::string_view reason) {
  ws->closeWith(code, std::string(reason));
  co_await ws->closed();
}

awaitable<void> closeStreamSocket(std::shared_ptr<browserStream> stream, std::shared_ptr<webSocket> ws,
                                  std::uint16_t code, std::string_view reason) {
  std::shared_ptr<webSocketHandle> handle = ws;
  stream->closeSocket(handle, code, std::string(reason));
  co_await ws->closed();
}

awaitable<void> serveStreamSocket(server& srv, std::shared_ptr<const browserGameServers> games, browserAdmission a,
                                  std::shared_ptr<webSocket> ws) {
  ws->setReadLimit(streamMessageLimit);
  const std::optional<std::chrono::milliseconds> wait = streamHandshakeWait;
  const auto first = co_await ws->readMessage(wait);
  std::optional<streamHandshake> hs;
  if (first && !first->binary) hs = parseStreamHandshake(first->data);
  if (!hs) {
    ws->closeNow();
    co_return;
  }
  const auto received = parseStreamOffset(hs->received);
  const auto acknowledged = parseStreamOffset(hs->acknowledged);
  if (!received || !acknowledged || hs->stream.size() != streamIDLength) {
    co_await closeAndWait(ws, 1008, "Invalid stream handshake");
    co_return;
  }
  const bool resuming = *received != 0 || *acknowledged != 0;

  const auto registry = browserStreams(srv);
  const auto ex = co_await asio::this_coro::executor;
  streamLookup found;
  bool ran = false;
  if (registry) {
    const auto step = [&srv, &found, registry, games, ex, &a, id = hs->stream, resuming] {
      return registry->submit(
          [&](browserStreamMap& streams) { found = lookUpStream(srv, streams, registry, games, ex, a, id, resuming); });
    };
    ran = co_await offload(step);
  }
  if (!ran || found.what == streamLookup::failed) {
    co_await closeAndWait(ws, 1011, "Unable to open game session");
    co_return;
  }
  if (found.what == streamLookup::unknownResumed) {
    const auto ask = [&srv, &a] { return browserSessionConnected(srv, a.character, a.chat); };
    const result<bool> connected = co_await offload(ask);
    if (!connected) {
      co_await closeAndWait(ws, 1011, "Unable to query game session");
    } else if (*connected) {
      co_await closeAndWait(ws, streamTakenOver, "Character connected elsewhere");
    } else {
      co_await closeAndWait(ws, 1008, "Game session is no longer available");
    }
    co_return;
  }
  if (found.what == streamLookup::closeWith) {
    co_await closeAndWait(ws, found.code, found.reason);
    co_return;
  }

  const std::shared_ptr<browserStream> stream = found.stream;
  std::shared_ptr<webSocketHandle> handle = ws;
  const auto attach = [&srv, &a, stream, handle, r = *received] {
    const std::function<error()> banCheck = [&srv, &a] {
      return srv.db ? checkGameBan(*srv.db, a.character, a.remoteAddress) : error("database is closed");
    };
    std::function<error()> saveAddress;
    if (!a.chat) saveAddress = [&srv, &a] { return savePlayerIP(srv, a.character, a.remoteAddress); };
    return stream->attach(handle, r, banCheck, saveAddress, peerIP(a.remoteAddress));
  };
  browserStream::attachOutcome attached = co_await offload(attach);
  switch (attached.what) {
    case browserStream::attachOutcome::refused:
      co_await closeStreamSocket(stream, ws, 1008, attached.reason);
      co_return;
    case browserStream::attachOutcome::badOffset:
      co_await closeStreamSocket(stream, ws, 1008, "Invalid stream offset");
      co_return;
    case browserStream::attachOutcome::saveFailed: {
      stream->closeSocket(handle, 1011, "Unable to save connection");
      const auto closeStream = [stream] { stream->close(); };
      co_await offload(closeStream);
      co_await ws->closed();
      co_return;
    }
    case browserStream::attachOutcome::attached:
      break;
  }
  if (attached.previous) attached.previous->closeNow();

  qv::signal senderEnded;
  const std::chrono::nanoseconds every = streamAcknowledgeEvery;
  asio::co_spawn(ex, sendStream(stream, ws, *received, every, senderEnded), asio::detached);

  for (;;) {
    const std::optional<std::chrono::milliseconds> noDeadline;
    auto message = co_await ws->readMessage(noDeadline);
    if (!message) break;
    if (message->binary) {
      const std::span<const std::uint8_t> frame(reinterpret_cast<const std::uint8_t*>(message->data.data()),
                                                message->data.size());
      if (!co_await receiveFrame(stream, ws, frame)) {
        stream->closeSocket(handle, 1002, "Invalid stream data");
        break;
      }
      continue;
    }
    const auto control = parseStreamControl(message->data);
    if (!control) break;
    if (control->close) {
      const auto closeStream = [stream] { stream->close(); };
      co_await offload(closeStream);
      break;
    }
    if (!stream->acknowledge(ws.get(), parseStreamOffset(control->received))) {
      stream->closeSocket(handle, 1002, "Invalid stream acknowledgement");
      break;
    }
  }
  stream->detach(ws.get());
  // A close handshake under way (a protocol error, the stream's own close)
  // is left to finish; otherwise the socket goes at once.
  if (!ws->closing()) ws->closeNow();
  co_await ws->closed();
  co_await asyncWait(senderEnded);
}

}  // namespace

webSocketServe resumeBrowserStream(server& srv, std::shared_ptr<const browserGameServers> games,
                                   browserAdmission admission) {
  return [&srv, games = std::move(games), admission = std::move(admission)](std::shared_ptr<webSocket> ws) {
    return serveStreamSocket(srv, games, admission, std::move(ws));
  };
}

result<bool> browserSessionConnected(server& srv, std::uint32_t character, bool chat) {
  if (chat) {
    if (!srv.chatService) return false;
    return chatConnected(*srv.chatService, character);
  }
  if (!srv.world) return fail(closedConnection());
  const auto zone = owner(*srv.world, character);
  if (!zone) return fail(zone.error());
  if (!*zone) return fail(errorf("unknown world character {}", character));
  auto query = std::make_shared<zoneConnectionQuery>(character);
  if (error err = sendZoneRequest(**zone, query, false)) return fail(err);
  return query->connected;
}

}  // namespace qv
