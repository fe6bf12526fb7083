#pragma once
// Several writes committed together, each inside a savepoint of its own, as
// the writer groups them: a failing write rolls back alone and its error is
// kept in `outcomes` (in the order of `writes`, refilled by every persist);
// the batch itself fails only when a write ends the transaction or a
// savepoint cannot be set, kept or undone. One commit for many writes that
// must fail alone.
#include "database/database_writer.hpp"

#include <memory>
#include <vector>

namespace qv {

class databaseSavepointBatch final : public databaseWrite {
 public:
  explicit databaseSavepointBatch(std::vector<std::shared_ptr<databaseWrite>> writes) : writes(std::move(writes)) {}
  error persist(transaction& tx) override;

  std::vector<std::shared_ptr<databaseWrite>> writes;
  std::vector<error> outcomes;
};

}  // namespace qv
