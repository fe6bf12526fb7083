#include "teams/team_directory.hpp"

#include "task/thread.hpp"

#include <deque>
#include <utility>

namespace qv {

// One team task: it owns the team's current value and runs one operation at
// a time until its requests are closed.
class teamRuntime {
 public:
  teamRuntime(databaseWriter writer, teamRef current, std::shared_ptr<mailbox<teamDirectory::event>> completions)
      : writer_(std::move(writer)), current_(std::move(current)), completions_(std::move(completions)) {
    thread_ = std::jthread([this] { run(); });
  }
  teamRuntime(const teamRuntime&) = delete;
  teamRuntime& operator=(const teamRuntime&) = delete;
  ~teamRuntime() { stop(); }

  // Never blocks: the task holds at most the one operation in flight.
  void hand(teamOperation operation) {
    if (requests_.trySend(operation)) return;
    // Only a closed task refuses; the directory never hands it more than one.
    operation.done.set(teamResult{nullptr, teamDirectoryClosed()});
  }
  // Closes the requests and waits until the task has ended.
  void stop() {
    requests_.close();
    joinUnlessSelf(thread_);
  }

 private:
  void run() {
    while (auto operation = requests_.receive()) {
      teamResult result;
      result.write = prepare(operation->command, current_);
      if (result.write && !result.write->applied) {
        result.write->players = operation->players;
        result.write->additional = std::move(operation->additional);
        result.err = writer_.commit(result.write);
        // Stored with the change and no longer needed: a deletion's plan
        // keeps this write, so holding the plan here would keep both alive.
        result.write->additional.reset();
        if (!result.err && result.write->applied) current_ = result.write->updated;
      }
      // Released before the answer, so that whoever waits on it finds the
      // write gone, not still held by the completion on its way back.
      operation->additional.reset();
      // The directory takes every completion until it has none pending.
      (void)completions_->send(teamCompletion{this, std::move(*operation), std::move(result)});
    }
    done_.close();
  }

  databaseWriter writer_;
  teamRef current_;
  std::shared_ptr<mailbox<teamDirectory::event>> completions_;
  mailbox<teamOperation> requests_{1};
  qv::signal done_;
  std::jthread thread_;  // last: it starts once everything above exists
};

namespace {

// The directory's bookkeeping of one team task.
struct teamQueue {
  std::unique_ptr<teamRuntime> owner;
  teamRef current;                    // none: a founding, or a team that was disbanded
  std::deque<teamOperation> pending;  // the first is in flight
};

class teamDirectoryTask {
 public:
  teamDirectoryTask(databaseWriter writer, std::shared_ptr<mailbox<teamDirectory::event>> inbox)
      : writer_(std::move(writer)), inbox_(std::move(inbox)) {}

  void run(std::map<std::uint32_t, teamRef> loaded, const qv::signal& done) {
    for (auto& [id, team] : loaded) {
      if (!team || team->id == 0) continue;
      teamQueue& queue = newQueue(team);
      byID_[team->id] = &queue;
    }
    while (!stopping_ || pendingCount_ > 0) {
      auto event = inbox_->receive();
      if (!event) break;
      if (std::holds_alternative<std::monostate>(*event)) {
        stopping_ = true;
      } else if (auto* operation = std::get_if<teamOperation>(&*event)) {
        accept(std::move(*operation));
      } else {
        complete(std::get<teamCompletion>(std::move(*event)));
      }
    }
    for (auto& [task, queue] : byTask_) queue->owner->stop();
    byTask_.clear();
    byID_.clear();
    // Operations that came after the last pending one was answered are refused.
    for (auto& late : inbox_->close()) {
      if (auto* operation = std::get_if<teamOperation>(&late))
        operation->done.set(teamResult{nullptr, teamDirectoryClosed()});
    }
    done.close();
  }

 private:
  teamQueue& newQueue(teamRef current) {
    auto queue = std::make_unique<teamQueue>();
    queue->current = current;
    queue->owner = std::make_unique<teamRuntime>(writer_, std::move(current), inbox_);
    teamQueue& held = *queue;
    byTask_[held.owner.get()] = std::move(queue);
    return held;
  }

  void accept(teamOperation operation) {
    teamQueue* queue = nullptr;
    if (operation.command.team != 0) {
      const auto found = byID_.find(operation.command.team);
      if (found == byID_.end()) {
        // No such stored team (or it has been disbanded): nothing to decide.
        operation.done.set(teamResult{});
        return;
      }
      queue = found->second;
    } else {
      // Every founding gets a task of its own.
      queue = &newQueue(nullptr);
    }
    queue->pending.push_back(std::move(operation));
    if (queue->pending.size() == 1) queue->owner->hand(queue->pending.front());
    ++pendingCount_;
  }

  void complete(teamCompletion completion) {
    const auto found = byTask_.find(completion.owner);
    if (found == byTask_.end()) {
      completion.request.done.set(std::move(completion.result));
      return;
    }
    teamQueue& queue = *found->second;
    if (completion.result.committed()) {
      if (queue.current) byID_.erase(queue.current->id);
      queue.current = completion.result.write->updated;
      // A new team is found by the id its storing gave it; a disbanded one no more.
      if (queue.current) byID_[queue.current->id] = &queue;
    }
    if (!queue.pending.empty()) queue.pending.pop_front();
    completion.request.done.set(std::move(completion.result));
    --pendingCount_;
    if (!queue.pending.empty()) {
      queue.owner->hand(queue.pending.front());
    } else if (!queue.current) {
      queue.owner->stop();
      byTask_.erase(found);
    }
  }

  databaseWriter writer_;
  std::shared_ptr<mailbox<teamDirectory::event>> inbox_;
  std::map<std::uint32_t, teamQueue*> byID_;
  std::map<teamRuntime*, std::unique_ptr<teamQueue>> byTask_;
  std::size_t pendingCount_ = 0;
  bool stopping_ = false;
};

}  // namespace

const error& teamDirectoryClosed() {
  static const error e("team directory is closed");
  return e;
}

std::shared_ptr<teamDirectory> newTeamDirectory(const databaseWriter& writer, std::map<std::uint32_t, teamRef> teams) {
  auto directory = std::make_shared<teamDirectory>();
  auto task = std::make_unique<teamDirectoryTask>(writer, directory->requests);
  directory->thread_ = std::jthread([task = std::move(task), loaded = std::move(teams),
                                     done = directory->done]() mutable { task->run(std::move(loaded), done); });
  // The stop reaches the task through its inbox, so that it waits on one
  // thing; once it has ended the send simply fails.
  directory->stopping.onClose(
      [inbox = directory->requests] { (void)inbox->send(teamDirectory::event(std::monostate{})); });
  return directory;
}

teamDirectory::~teamDirectory() {
  stopping.close();
  joinUnlessSelf(thread_);
}

std::uint32_t teamIdentity(const playerTeam& team) { return team.id; }

teamResult runTeamOperation(teamDirectory& directory, teamOperation operation) {
  const reply<teamResult> answer = operation.done;
  if (directory.requests->send(teamDirectory::event(std::move(operation))))
    return teamResult{nullptr, teamDirectoryClosed()};
  return answer.get();
}

void stopTeamDirectory(teamDirectory& directory) {
  directory.stopping.close();
  directory.done.wait();
}

std::shared_ptr<teamDirectory> teams(server& s) {
  if (s.teamService) return s.teamService;
  std::map<std::uint32_t, teamRef> loaded;
  for (const auto& [id, c] : s.characters) {
    if (c && c->team && c->team->id != 0) loaded.emplace(c->team->id, c->team);
  }
  s.teamService = newTeamDirectory(s.databaseWriter, std::move(loaded));
  return s.teamService;
}

}  // namespace qv
