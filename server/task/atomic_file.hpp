#pragma once
#include "task/error.hpp"

#include <string>
#include <string_view>
#include <sys/types.h>

namespace qv {

// Writes `data` to `target` so that the target holds either its old content
// or the complete new one, whatever fails: a temporary file beside it
// (".<name>-<random>.tmp", created exclusively, mode 0600) is written, given
// `mode`, flushed to disk, closed and renamed over the target; the temporary
// file is removed on every way out.
error writeFileAtomic(const std::string& target, std::string_view data, mode_t mode);

}  // namespace qv
