/*
 * Opens the archive linked into the program between two external symbols, once on the first call,
 * and ends the process if it cannot be read.
 */
#include "assets/embedded_fs.hpp"

#include <cstdio>
#include <cstdlib>

extern "C" const char qv_embedded_begin[];
extern "C" const char qv_embedded_end[];

namespace qv {

const embeddedFS& embeddedFiles() {
  static const embeddedFS fs = [] {
    auto r = embeddedFS::fromArchive(
        std::string_view(qv_embedded_begin, static_cast<std::size_t>(qv_embedded_end - qv_embedded_begin)));
    if (!r) {
      std::fprintf(stderr, "embedded files: %s\n", r.error().message().c_str());
      std::exit(1);
    }
    return *r;
  }();
  return fs;
}

}  // namespace qv
