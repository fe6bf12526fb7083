/*
 * Runs chat commands one after another on the executor thread, then answers each request's slot or
 * logs a publication's failure. Stopping takes two steps: stop closes stopping_, which turns new
 * senders away, and queues an empty request; the loop ends when it reaches that mark and closes
 * done_. newChatRuntime fills the state before the executor exists, so loading needs no lock.
 */
#include "chat/chat_runtime.hpp"

#include "chat/chat_state.hpp"
#include "database/buddy_rows.hpp"
#include "net/client_output.hpp"
#include "task/log.hpp"
#include "task/thread.hpp"

namespace qv {

chatRuntime::chatRuntime(std::unique_ptr<chatState> state) : state_(std::move(state)), executor_([this] { run(); }) {}

chatRuntime::~chatRuntime() {
  stop();
  joinUnlessSelf(executor_);
}

void chatRuntime::run() {
  while (auto r = inbox_.receive()) {
    if (!r->command) {
      // The stop's mark: everything before it ran; what came after is refused.
      for (auto& late : inbox_.close()) {
        if (late.done) late.done->set(closedConnection());
      }
      break;
    }
    error err;
    {
      // The writers of every client this command sent to wake once, after it.
      deferredWakes wakes;
      err = r->command->execute(*state_);
    }
    if (r->done) {
      r->done->set(std::move(err));
    } else if (err) {
      logf("Chat publication: {}", err);
    }
  }
  // Closed last, after the late requests have been answered, because stop returns as soon as this
  // signal closes.
  done_.close();
}

result<reply<error>> chatRuntime::submit(std::shared_ptr<chatCommand> command) {
  if (stopping_.closed()) return fail(closedConnection());
  reply<error> answer;
  // The stop can come between the check above and this send. The request is then either refused
  // here or left behind the mark, where run answers it with the closed-connection error.
  if (inbox_.send(request{std::move(command), answer})) return fail(closedConnection());
  return answer;
}

// Must not be called from a command's execute: the executor would wait for an answer that it alone
// can give.
error chatRuntime::call(std::shared_ptr<chatCommand> command) {
  auto answer = submit(std::move(command));
  if (!answer) return answer.error();
  return answer->get();
}

void chatRuntime::publish(std::shared_ptr<chatCommand> command) {
  if (stopping_.closed()) return;
  (void)inbox_.send(request{std::move(command), std::nullopt});
}

void chatRuntime::stop() {
  // The first caller to close the signal queues the mark; later callers just wait. A command must
  // not call this, since done_ closes after the loop has ended.
  if (stopping_.close()) (void)inbox_.send(request{});
  done_.wait();
}

result<std::shared_ptr<chatRuntime>> newChatRuntime(const std::shared_ptr<database>& db, const databaseWriter& writer,
                                                    std::map<std::uint32_t, chatPerson> persons) {
  if (db) {
    error err = forEachBuddy(*db, [&](const statement& row) -> error {
      std::int64_t player = 0, buddy = 0;
      blob metadata;
      if (error e = row.scan(player, buddy, metadata)) return e;
      // The table's keys keep a row from naming a player without a person;
      // such a row would have nobody to show it to.
      const auto owner = persons.find(static_cast<std::uint32_t>(player));
      if (owner != persons.end()) owner->second.buddies[static_cast<std::uint32_t>(buddy)] = std::move(metadata);
      return {};
    });
    if (err) return fail(err);
  }
  auto state = std::make_unique<chatState>();
  state->db = db;
  state->writer = writer;
  state->people = std::move(persons);
  // Needs the people already moved into the state, as the index is derived from their buddy lists.
  indexBuddyLists(*state);
  return std::make_shared<chatRuntime>(std::move(state));
}

void publishChatPresence(chatRuntime& runtime, std::uint32_t player, std::string name, std::string credential,
                         bool online) {
  runtime.publish(std::make_shared<chatWorldPresence>(player, std::move(name), std::move(credential), online));
}

void publishChatSystemMessages(chatRuntime& runtime, std::uint32_t player, std::vector<std::string> texts) {
  runtime.publish(std::make_shared<chatSystemMessages>(player, std::move(texts)));
}

result<bool> chatConnected(chatRuntime& runtime, std::uint32_t player) {
  auto query = std::make_shared<chatConnectionQuery>(player);
  if (error err = runtime.call(query)) return fail(err);
  // The executor writes this field before it answers, so it is read after call has returned.
  return query->connected;
}

}  // namespace qv
