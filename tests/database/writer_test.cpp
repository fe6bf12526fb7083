/*
 * Checks that the writer runs queued writes in order, keeps a failing write from harming its
 * neighbours, and answers only once the result is settled. Where the queue's content matters, a
 * test submits a gate write, waits until the writer is inside it, queues the writes under test,
 * then opens the gate. Replies are collected with get() before the rows are read, because until
 * then the writes may still be waiting. The fixture gives each test its own database, so ids can
 * be reused between tests.
 */
#include "database/database_writer.hpp"
#include "database/savepoint_batch.hpp"

#include "world_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<databaseWrite> writeFn(std::function<error(transaction&)> fn) {
  return std::make_shared<databaseWriteFn>(std::move(fn));
}

// A write that holds the writer until the gate opens, so that others queue behind it.
struct gate {
  // The writer closes entered when it starts the write, and the test closes open to let it go on.
  // Neither is reset, so a gate serves one write.
  signal entered, open;
  // The write keeps a pointer to this gate, so the gate must live until the write has been run.
  std::shared_ptr<databaseWrite> write() {
    return writeFn([this](transaction&) {
      entered.close();
      open.wait();
      return error();
    });
  }
};

// Both values are captured by copy, because the write runs later on the writer's side. An id that
// is already stored is left as it is and still counts as success.
std::shared_ptr<databaseWrite> insertCharacter(std::uint32_t id, std::string name) {
  return writeFn([id, name](transaction& tx) {
    std::vector<sqlValue> v{name};
    return insertRecord(tx, "characters", id, "name", v);
  });
}

struct Writer : worldTest {
  std::string names() {
    return db
        ->queryValue<std::string>(
            "SELECT coalesce(group_concat(name, ','), '') FROM "
            "(SELECT name FROM characters ORDER BY rowid)")
        .value()
        .value_or("");
  }
};

TEST_F(Writer, WritesCommitInQueueOrderEachInItsOwnTransaction) {
  gate g;
  auto held = world.writer.trySubmit(g.write());
  ASSERT_TRUE(held);
  g.entered.wait();
  // Three tasks queue one after the other; the middle write fails after writing.
  std::optional<reply<error>> a, b, c;
  // Joining each thread before starting the next fixes the queue order, although the writes come
  // from three different threads.
  std::thread([&] { a = world.writer.trySubmit(insertCharacter(1, "first")); }).join();
  std::thread([&] {
    b = world.writer.trySubmit(writeFn([](transaction& tx) {
      if (auto err = tx.exec("INSERT INTO characters (id, name) VALUES (2, 'second')")) return err;
      return errorf("second write refused");
    }));
  }).join();
  std::thread([&] { c = world.writer.trySubmit(insertCharacter(3, "third")); }).join();
  ASSERT_TRUE(a && b && c);
  g.open.close();
  EXPECT_FALSE(a->get());
  EXPECT_EQ(b->get().message(), "second write refused");
  EXPECT_FALSE(c->get());
  EXPECT_EQ(names(), "first,third") << "the failed write left nothing and did not touch its neighbours";
}

TEST_F(Writer, AWriteThatEndsItsGroupsTransactionFailsAloneAndItsNeighboursStillCommit) {
  // Errors such as a full disk end SQLite's whole transaction; a ROLLBACK stands in for them.
  for (bool reportsError : {false, true}) {
    SCOPED_TRACE(reportsError ? "the write reports an error" : "the write reports success");
    // Both passes use the same database, so the second one shifts its ids: 1 and 3 in the first
    // pass, 11 and 13 in the second.
    const std::uint32_t base = reportsError ? 10 : 0;
    gate g;
    auto held = world.writer.trySubmit(g.write());
    ASSERT_TRUE(held);
    g.entered.wait();
    auto a = world.writer.trySubmit(insertCharacter(base + 1, "a" + std::to_string(base)));
    // The ROLLBACK also throws away what the group has not committed yet, which can include the
    // first write. The count at the end shows that both neighbours are stored all the same.
    auto b = world.writer.trySubmit(writeFn([reportsError](transaction& tx) -> error {
      if (auto err = tx.exec("ROLLBACK")) return err;
      return reportsError ? errorf("disk is full") : error();
    }));
    auto c = world.writer.trySubmit(insertCharacter(base + 3, "c" + std::to_string(base)));
    ASSERT_TRUE(a && b && c);
    g.open.close();
    EXPECT_FALSE(a->get());
    // A write that claims success after ending the transaction gets the writer's own error; one
    // that reports an error keeps its own text.
    EXPECT_EQ(b->get().message(), reportsError ? "disk is full" : "database write ended its transaction");
    EXPECT_FALSE(c->get());
    EXPECT_EQ(count("SELECT count(*) FROM characters WHERE id IN (" + std::to_string(base + 1) + ", " +
                    std::to_string(base + 3) + ")"),
              2);
  }
}

TEST_F(Writer, ARepliedWriteIsDurableAndVisibleToEveryReader) {
  // Sixty-four senders at once: their writes share commits, and each reply
  // comes only after the commit that holds its write.
  std::vector<std::jthread> senders;
  std::atomic<int> unseen{0};
  for (std::uint32_t t = 0; t < 64; ++t)
    senders.emplace_back([&, t] {
      for (std::uint32_t k = 0; k < 5; ++k) {
        // Each sender has ten ids to itself and uses five: sender 0 takes 1 to 5, sender 63 takes
        // 631 to 635. No two collide, so 64 * 5 = 320 rows are expected.
        const std::uint32_t id = 1 + t * 10 + k;
        if (world.writer.commit(insertCharacter(id, "s" + std::to_string(id)))) ++unseen;
        else if (count("SELECT count(*) FROM characters WHERE id = " + std::to_string(id)) != 1) ++unseen;
      }
    });
  // Destroying the jthreads joins them, so the counter and the table are read only after the last
  // sender has finished.
  senders.clear();
  EXPECT_EQ(unseen.load(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM characters"), 320);
}

TEST_F(Writer, GenericWritesAndTheirFailures) {
  ASSERT_FALSE(world.writer.commit(insertCharacter(1, "one")));
  struct writeCase {
    const char* name;
    std::shared_ptr<databaseWrite> write;
    const char* want;   // nullptr for success
    const char* after;  // names afterwards
  };
  auto failing = writeFn([](transaction&) { return errorf("member refused"); });
  // The rows run from top to bottom on one database and build on each other, so moving one changes
  // the names expected after it. For example, id 5 is first rolled back with its batch, then
  // stored by the next batch, then removed.
  const std::vector<writeCase> cases = {
      {"insert keeps an existing row", insertCharacter(1, "other"), nullptr, "one"},
      {"update of one row",
       std::make_shared<recordUpdate>("characters", "name, level", 1, std::vector<sqlValue>{"uno", 7}), nullptr, "uno"},
      {"update of a missing row",
       std::make_shared<recordUpdate>("characters", "name", 42, std::vector<sqlValue>{"ghost"}),
       "characters 42 update affected 0 rows", "uno"},
      {"batch failing in its second member leaves no trace of its first",
       std::make_shared<databaseBatch>(
           std::vector<std::shared_ptr<databaseWrite>>{insertCharacter(5, "five"), failing, insertCharacter(6, "six")}),
       "member refused", "uno"},
      {"batch of two",
       std::make_shared<databaseBatch>(
           std::vector<std::shared_ptr<databaseWrite>>{insertCharacter(5, "five"), insertCharacter(6, "six")}),
       nullptr, "uno,five,six"},
      {"removal of a missing character", std::make_shared<characterRemovalWrite>(99), "no rows in result set",
       "uno,five,six"},
      {"removal", std::make_shared<characterRemovalWrite>(5), nullptr, "uno,six"},
      {"upsert inserts", writeFn([](transaction& tx) {
         std::vector<sqlValue> v{"seven", 3};
         return upsertRecord(tx, "characters", 7, "name, level", v);
       }),
       nullptr, "uno,six,seven"},
      {"upsert updates", writeFn([](transaction& tx) {
         std::vector<sqlValue> v{"SIX", 3};
         return upsertRecord(tx, "characters", 6, "name, level", v);
       }),
       nullptr, "uno,SIX,seven"},
      {"insertRow", writeFn([](transaction& tx) {
         std::vector<sqlValue> v{8, "eight"};
         return insertRow(tx, "characters", "id, name", v);
       }),
       nullptr, "uno,SIX,seven,eight"},
      {"a write that throws fails and leaves nothing", writeFn([](transaction& tx) -> error {
         if (auto err = tx.exec("INSERT INTO characters (id, name) VALUES (9, 'nine')")) return err;
         throw std::runtime_error("boom");
       }),
       "database write: boom", "uno,SIX,seven,eight"},
      {"names that are not plain identifiers never reach the SQL", writeFn([](transaction& tx) {
         std::vector<sqlValue> v{"x"};
         return updateRecord(tx, "characters", 1, "name = 'x' --", v);
       }),
       "invalid column name", "uno,SIX,seven,eight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    error err = world.writer.commit(c.write);
    if (c.want) {
      EXPECT_TRUE(err.message().starts_with(c.want)) << err;
    } else {
      EXPECT_FALSE(err);
    }
    EXPECT_EQ(names(), c.after);
  }
  EXPECT_TRUE(is(world.writer.commit(std::make_shared<characterRemovalWrite>(99)), noRows()));
  EXPECT_EQ(upsertRecordSQL("characters", "name, level"),
            "ON CONFLICT(id) DO UPDATE SET name = excluded.name, level = excluded.level");
}

TEST_F(Writer, ASavepointBatchCommitsOnceAndItsFailingMemberRollsBackAlone) {
  // Grouped behind a held write with a neighbour on each side, so that its
  // savepoints nest inside the group's.
  gate g;
  auto held = world.writer.trySubmit(g.write());
  ASSERT_TRUE(held);
  g.entered.wait();
  // The test keeps its own pointer to the batch, because the outcomes of the members are read from
  // it once the reply has arrived.
  auto batch = std::make_shared<databaseSavepointBatch>(std::vector<std::shared_ptr<databaseWrite>>{
      insertCharacter(2, "b1"), writeFn([](transaction& tx) {
        if (auto err = tx.exec("INSERT INTO characters (id, name) VALUES (3, 'b2')")) return err;
        return errorf("member refused");
      }),
      insertCharacter(4, "b3")});
  auto a = world.writer.trySubmit(insertCharacter(1, "a"));
  auto b = world.writer.trySubmit(batch);
  auto c = world.writer.trySubmit(insertCharacter(5, "c"));
  ASSERT_TRUE(a && b && c);
  g.open.close();
  EXPECT_FALSE(a->get());
  // The batch itself succeeds although its second member failed; that failure shows up only in
  // outcomes, which has one entry per member in the order given.
  EXPECT_FALSE(b->get());
  EXPECT_FALSE(c->get());
  ASSERT_EQ(batch->outcomes.size(), 3u);
  EXPECT_FALSE(batch->outcomes[0]);
  EXPECT_EQ(batch->outcomes[1].message(), "member refused");
  EXPECT_FALSE(batch->outcomes[2]);
  EXPECT_EQ(names(), "a,b1,b3,c");

  // A member that ends the transaction fails the whole batch; nothing of it stays.
  auto ending = std::make_shared<databaseSavepointBatch>(std::vector<std::shared_ptr<databaseWrite>>{
      insertCharacter(6, "d1"), writeFn([](transaction& tx) { return tx.exec("ROLLBACK"); })});
  // A ROLLBACK destroys the savepoints along with the transaction, so there is nothing left to
  // return to and d1 is lost too.
  EXPECT_EQ(world.writer.commit(ending).message(), "database write ended its transaction");
  EXPECT_EQ(names(), "a,b1,b3,c");
}

TEST_F(Writer, AFullQueueRefusesTrySubmitWhileCommitWaitsForRoom) {
  gate g;
  auto held = world.writer.trySubmit(g.write());
  ASSERT_TRUE(held);
  g.entered.wait();
  std::vector<reply<error>> queued;
  // The gate's write is already running and takes no place in the queue, so 64 more fit.
  for (std::uint32_t id = 1; id <= 64; ++id) {
    auto r = world.writer.trySubmit(insertCharacter(id, "c" + std::to_string(id)));
    ASSERT_TRUE(r) << id;
    queued.push_back(*r);
  }
  EXPECT_FALSE(world.writer.trySubmit(insertCharacter(100, "dropped"))) << "the 65th is refused";
  std::atomic<bool> committed{false};
  // commit would block this thread, which is the one that has to open the gate, so it runs on
  // another.
  std::thread blocking([&] {
    EXPECT_FALSE(world.writer.commit(insertCharacter(101, "waited")));
    committed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(committed.load()) << "commit waits while 64 requests are queued";
  g.open.close();
  blocking.join();
  for (auto& r : queued) EXPECT_FALSE(r.get());
  EXPECT_EQ(count("SELECT count(*) FROM characters"), 65);
  EXPECT_EQ(count("SELECT count(*) FROM characters WHERE name = 'dropped'"), 0);
}

TEST_F(Writer, StopCommitsAndAnswersEverythingQueuedThenRefuses) {
  gate g;
  // The copy refers to the same writer, so stopping it also closes world.writer, as the late
  // submit below shows.
  databaseWriter writer = world.writer;
  auto held = writer.trySubmit(g.write());
  ASSERT_TRUE(held);
  g.entered.wait();
  std::vector<reply<error>> queued;
  for (std::uint32_t id = 1; id <= 10; ++id)
    queued.push_back(*writer.trySubmit(insertCharacter(id, "q" + std::to_string(id))));
  // stop() does not return until the queue has been worked off, so it needs its own thread while
  // this one still holds the gate shut.
  std::thread stopper([&] { writer.stop(); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(writer.done().closed());
  g.open.close();
  stopper.join();
  EXPECT_TRUE(writer.done().closed());
  for (auto& r : queued) {
    // Asked before get(), which would wait for an answer and hide a late one.
    ASSERT_TRUE(r.ready()) << "answered before the task ended";
    EXPECT_FALSE(r.get());
  }
  EXPECT_EQ(count("SELECT count(*) FROM characters"), 10);
  // After the stop, through the same handle or a copy: refused, nothing touched.
  EXPECT_EQ(writer.commit(insertCharacter(50, "late")), databaseWriterClosed());
  auto late = world.writer.trySubmit(insertCharacter(51, "late"));
  // Unlike a full queue, a stopped writer still hands back a reply, and that reply carries the
  // closed error.
  ASSERT_TRUE(late);
  EXPECT_EQ(late->get(), databaseWriterClosed());
  EXPECT_EQ(databaseWriter().commit(insertCharacter(52, "none")), databaseWriterClosed());
  writer.stop();  // a second stop does nothing
  EXPECT_EQ(count("SELECT count(*) FROM characters"), 10);
}

}  // namespace
}  // namespace qv
