/*
 * Runs a group of writes inside one transaction, each within its own savepoint, so that one
 * member's failure is undone and recorded while the rest go on to the shared commit.
 */
#include "database/savepoint_batch.hpp"

#include <exception>

namespace qv {

namespace {

error persistSavepointMember(databaseWrite& write, transaction& tx) {
  try {
    return write.persist(tx);
  } catch (const std::exception& e) {
    // As in the writer: a library exception inside a write fails that write.
    return errorf("database write: {}", e.what());
  }
}

}  // namespace

error databaseSavepointBatch::persist(transaction& tx) {
  outcomes.assign(writes.size(), error{});
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (error err = tx.savepoint()) return err;
    error err = persistSavepointMember(*writes[i], tx);
    // Checked before the savepoint is touched, because without an open transaction there is
    // nothing to release or roll back to.
    if (!tx.active()) return err ? err : errorf("database write ended its transaction");
    if (err) {
      outcomes[i] = err;
      if (error undone = tx.rollbackToSavepoint()) return undone;
    } else if (error kept = tx.releaseSavepoint()) {
      return kept;
    }
  }
  return {};
}

}  // namespace qv
