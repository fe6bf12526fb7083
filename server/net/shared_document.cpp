// The sealed in-memory file of a shared document.
#include "net/http.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qv {

namespace {

// A sealed in-memory file holding `bytes`, -1 when one cannot be made. The
// seals forbid any later write or resize, so pages a socket was handed stay
// the document's bytes until it has sent them.
int sealedDocumentFile(std::string_view bytes) {
  const int fd = ::memfd_create("qv-document", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

sharedDocument::sharedDocument(std::string bytes) : bytes_(std::move(bytes)) {
  if (bytes_.size() >= sharedDocumentFileSize) file_ = sealedDocumentFile(bytes_);
}

sharedDocument::~sharedDocument() {
  if (file_ >= 0) ::close(file_);
}

}  // namespace qv
