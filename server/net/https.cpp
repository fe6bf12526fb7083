/*
 * Gives the HTTPS server a usable certificate and key on disk. Whether cert.pem exists decides the
 * path: if it does, both files are parsed and matched against each other, and if not, a new pair
 * is built in memory, encoded to PEM and written, key before certificate. OpenSSL objects live in
 * owning pointers, so an early return at any step releases them. Failures travel as error values,
 * and the OpenSSL error queue is emptied when one is reported.
 */
#include "net/https.hpp"

#include "task/atomic_file.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qv {

namespace {

constexpr const char* dataDir = "data";
constexpr const char* httpsDir = "data/https";
constexpr const char* certPath = "data/https/cert.pem";
constexpr const char* keyPath = "data/https/key.pem";

// The free function is part of the deleter's type, so the deleter holds no state and an owning
// pointer stays as small as a raw one.
template <auto Free>
struct freer {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, freer<EVP_PKEY_free>>;
using x509Ptr = std::unique_ptr<X509, freer<X509_free>>;
using bioPtr = std::unique_ptr<BIO, freer<BIO_free>>;
using bnPtr = std::unique_ptr<BIGNUM, freer<BN_free>>;
using asn1IntPtr = std::unique_ptr<ASN1_INTEGER, freer<ASN1_INTEGER_free>>;
using extPtr = std::unique_ptr<X509_EXTENSION, freer<X509_EXTENSION_free>>;
using namesPtr = std::unique_ptr<GENERAL_NAMES, freer<GENERAL_NAMES_free>>;

// Makes system texts fit after a prefix: "No such file or directory" becomes "open x: no such file
// or directory". The cast matters because tolower is undefined for negative char values.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Takes the error number as an argument so that a caller can save errno before another call
// overwrites it.
error sysError(std::string_view op, std::string_view path, int err) {
  return errorf("{} {}: {}", op, path, lowerFirst(std::strerror(err)));
}

// The first queued OpenSSL failure, as a short text; the queue is emptied so
// that a later, unrelated call does not report it.
std::string sslReason() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown failure";
  // A code without a registered text gives null here and is shown as a hex number instead.
  const char* r = ERR_reason_error_string(e);
  return r ? std::string(r) : fmt::format("failure {:x}", e);
}

error sslError(std::string_view what) { return errorf("{}: {}", what, sslReason()); }

// An empty file is not an error here: it gives an empty string, which loadPair then reports as
// holding no certificate or key.
result<std::string> readWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(sysError("open", path, errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(sysError("read", path, errno));
  return ss.str();
}

// The BIO reads straight from the string's memory without copying it, so the string must outlive
// the BIO.
bioPtr memBuf(const std::string& s) { return bioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// Never prompts for a passphrase: an encrypted key simply fails to load.
int noPassphrase(char*, int, int, void*) { return -1; }

// Loads the pair as the HTTPS server will: the first certificate of cert.pem,
// the private key of key.pem, and the proof that they belong together.
error loadPair() {
  auto certPEM = readWhole(certPath);
  if (!certPEM) return certPEM.error();
  auto keyPEM = readWhole(keyPath);
  if (!keyPEM) return keyPEM.error();

  bioPtr cb = memBuf(*certPEM);
  x509Ptr cert(cb ? PEM_read_bio_X509(cb.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!cert) {
    // A failed parse leaves entries in OpenSSL's queue; they are dropped because the message below
    // does not use them.
    ERR_clear_error();
    return errorf("load {}: no certificate found", certPath);
  }
  bioPtr kb = memBuf(*keyPEM);
  pkeyPtr key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!key) {
    ERR_clear_error();
    return errorf("load {}: no private key found", keyPath);
  }
  // Compares the public key inside the certificate with the one belonging to the private key,
  // which catches a pair where one file was replaced alone.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return errorf("load {}: private key does not match certificate", keyPath);
  }
  return {};
}

// Creates one level, so parents must be made first. A directory that already exists counts as
// success. If the path is a regular file, mkdir gives EEXIST, stat shows no directory, and the
// error reads "not a directory" rather than "file exists".
error makeDir(const char* path) {
  if (::mkdir(path, 0700) == 0) return {};
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return sysError("mkdir", path, err == EEXIST ? ENOTDIR : err);
}

// Every address of every interface, in the order the system lists them.
result<std::vector<std::string>> interfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(errorf("interface addresses: {}", lowerFirst(std::strerror(errno))));
  std::vector<std::string> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address is listed with a null pointer.
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      out.emplace_back(reinterpret_cast<const char*>(&in->sin_addr), 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      out.emplace_back(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
    }
  }
  ::freeifaddrs(list);
  return out;
}

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so the local extension is still freed here.
error addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  extPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return sslError("certificate extension");
  return {};
}

error addAltNames(X509* cert, const std::string& host, const std::vector<std::string>& ips) {
  namesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return sslError("certificate names");
  auto add = [&](int type, const std::string& bytes) -> bool {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_STRING* s = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
    // Until set0 below joins them, the name and its string have separate owners and both must be
    // freed; the free functions accept null.
    if (!g || !s || ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size())) != 1) {
      GENERAL_NAME_free(g);
      ASN1_STRING_free(s);
      return false;
    }
    // From here the name owns the string, and after a successful push the list owns the name, so a
    // failed push frees just the name.
    GENERAL_NAME_set0_value(g, type, s);
    if (sk_GENERAL_NAME_push(names.get(), g) <= 0) {
      GENERAL_NAME_free(g);
      return false;
    }
    return true;
  };
  bool ok = add(GEN_DNS, "localhost") && add(GEN_DNS, host);
  for (const auto& ip : ips) ok = ok && add(GEN_IPADD, ip);
  // The list is encoded into the certificate, not handed over, so it is still freed on return.
  if (!ok || X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_APPEND) != 1) {
    return sslError("certificate names");
  }
  return {};
}

result<std::string> pemOf(const std::function<int(BIO*)>& write, std::string_view what) {
  bioPtr mem(BIO_new(BIO_s_mem()));
  if (!mem || write(mem.get()) != 1) return fail(sslError(what));
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied out before the BIO is
  // freed.
  const long n = BIO_get_mem_data(mem.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

error createPair() {
  if (error e = makeDir(dataDir)) return e;
  if (error e = makeDir(httpsDir)) return e;

  pkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return sslError("generate key");

  unsigned char serialBytes[16];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) return sslError("serial number");
  // The bytes are read as an unsigned big-endian number, so the serial is not negative even when
  // the first byte is 0x80 or more.
  bnPtr serialBN(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  asn1IntPtr serial(serialBN ? BN_to_ASN1_INTEGER(serialBN.get(), nullptr) : nullptr);
  if (!serial) return sslError("serial number");

  // The zeroed buffer and the withheld last byte keep the name terminated even if it is cut short.
  char hostBuf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(hostBuf, sizeof hostBuf - 1) != 0) return errorf("host name: {}", lowerFirst(std::strerror(errno)));
  const std::string host(hostBuf);

  auto ips = interfaceAddresses();
  if (!ips) return ips.error();

  // Valid from five minutes ago until the same calendar date and time next
  // year (29 February rolls over to 1 March).
  const std::time_t now = std::time(nullptr);
  std::tm until{};
  gmtime_r(&now, &until);
  until.tm_year += 1;
  const std::time_t notAfter = timegm(&until);

  x509Ptr cert(X509_new());
  if (!cert) return sslError("certificate");
  // Points into the certificate and must not be freed. Filling it sets the subject, and copying it
  // to the issuer below makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const bool built =
      X509_set_version(cert.get(), X509_VERSION_3) == 1 && X509_set_serialNumber(cert.get(), serial.get()) == 1 &&
      X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(host.data()), static_cast<int>(host.size()), -1,
                                 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 && ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 300) &&
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter) && X509_set_pubkey(cert.get(), key.get()) == 1;
  if (!built) return sslError("certificate");
  // Extensions must be in place before signing, since the signature covers them.
  if (error e = addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign")) return e;
  if (error e = addExtension(cert.get(), NID_ext_key_usage, "serverAuth")) return e;
  if (error e = addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE")) return e;
  if (error e = addAltNames(cert.get(), host, *ips)) return e;
  // Returns the signature's length on success, hence the test against zero rather than for 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return sslError("sign certificate");

  // No cipher is given, so the key is stored unencrypted, as loadPair needs. Both texts are
  // encoded before either file is written, so an encoding failure leaves no half pair.
  auto keyPEM =
      pemOf([&](BIO* b) { return PEM_write_bio_PKCS8PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); },
            "encode key");
  if (!keyPEM) return keyPEM.error();
  auto certPEM = pemOf([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }, "encode certificate");
  if (!certPEM) return certPEM.error();

  // The key goes first: cert.pem alone marks a complete pair.
  if (error e = writeFileAtomic(keyPath, *keyPEM, 0600)) return e;
  // If this write fails, the key stays without a certificate, and the next start takes the
  // creation path again with a new key.
  return writeFileAtomic(certPath, *certPEM, 0644);
}

}  // namespace

error prepareHTTPS() {
  struct stat st {};
  if (::stat(certPath, &st) == 0) return loadPair();
  // Creation is reserved for a certificate that is truly absent. Another stat failure, such as a
  // denied permission, is returned so that an existing pair is not replaced.
  if (errno != ENOENT) return sysError("stat", certPath, errno);
  return createPair();
}

}  // namespace qv
