/*
 * Feeds the paths and bytes of the client files into one SHA-256 and keeps the hex text in a
 * function-local static. loadClientDigest fills that string without a lock, so it must finish
 * before other threads call clientDigest, which hands out a reference to it.
 */
#include "browser/client_digest.hpp"

#include <fmt/core.h>
#include <openssl/evp.h>

#include <memory>

namespace qv {

namespace {

std::string& globalDigest() {
  static std::string digest;
  return digest;
}

}  // namespace

result<std::string> computeClientDigest(const embeddedFS& assets) {
  // The deleter frees the context on every early return.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail(errorf("browser client digest: SHA-256 unavailable"));
  }
  auto add = [&](std::string_view bytes) -> error {
    if (EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) {
      return errorf("browser client digest: hashing failed");
    }
    return {};
  };
  error walked = assets.walk("client", [&](const std::string& path, bool isDir) -> error {
    if (isDir) return {};
    auto bytes = assets.readFile(path);
    if (!bytes) return bytes.error();
    if (error e = add(path)) return e;
    // Ends the path, so that its last characters cannot pass for the first bytes of the file.
    if (error e = add("\n")) return e;
    return add(*bytes);
  });
  if (walked) return fail(wrapf(walked, "browser client digest: {}", walked));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return fail(errorf("browser client digest: hashing failed"));
  }
  std::string hex;
  hex.reserve(2 * len);
  // Two digits per byte, so 10 gives "0a" and 32 bytes give 64 characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

error loadClientDigest(const embeddedFS& assets) {
  static bool loaded = false;
  if (loaded) return errorf("browser client digest already computed");
  // Set before the work, so a failed attempt also counts and cannot be repeated.
  loaded = true;
  auto digest = computeClientDigest(assets);
  if (!digest) return digest.error();
  globalDigest() = std::move(*digest);
  return {};
}

const std::string& clientDigest() { return globalDigest(); }

}  // namespace qv
