#include "net/https.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

struct fileState {
  std::string bytes;
  timespec mtime{};
  bool operator==(const fileState& o) const {
    return bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

fileState stateOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {slurp(path), st.st_mtim};
}

struct x509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using x509Ptr = std::unique_ptr<X509, x509Free>;

x509Ptr readCert(const std::string& path) {
  const std::string pem = slurp(path);
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  x509Ptr x(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  return x;
}

std::time_t timeOf(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return timegm(&tm);
}

// The addresses of the machine's interfaces, as the certificate must list them.
std::vector<std::string> interfaceIPs() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

class HTTPSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    char tmpl[] = "/tmp/qv-https-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

  const std::string cert = "data/https/cert.pem";
  const std::string key = "data/https/key.pem";

 private:
  fs::path old_, dir_;
  mode_t oldMask_ = 022;
};

TEST_F(HTTPSTest, MakesASelfSignedPairForThisMachine) {
  const std::time_t before = std::time(nullptr);
  ASSERT_FALSE(prepareHTTPS());
  const std::time_t after = std::time(nullptr);

  EXPECT_EQ(modeOf("data"), 0700u);
  EXPECT_EQ(modeOf("data/https"), 0700u);
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(modeOf(cert), 0644u);
  EXPECT_EQ(slurp(key).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(slurp(cert).rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  // No temporary files are left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator("data/https"), fs::directory_iterator()), 2);

  x509Ptr x = readCert(cert);
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);

  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const X509_NAME* subject = X509_get_subject_name(x.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, host);
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x.get())), 0);

  // Serial below 2^128.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  ASSERT_NE(serial, nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);

  // Five minutes before now, until the same date and time a year later.
  const std::time_t notBefore = timeOf(X509_get0_notBefore(x.get()));
  const std::time_t notAfter = timeOf(X509_get0_notAfter(x.get()));
  EXPECT_GE(notBefore, before - 300);
  EXPECT_LE(notBefore, after - 300);
  const std::time_t created = notBefore + 300;
  std::tm next{};
  gmtime_r(&created, &next);
  next.tm_year += 1;
  EXPECT_EQ(notAfter, timegm(&next));

  // Key, signature and self-signature.
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  char group[64] = {};
  size_t groupLen = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &groupLen), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(x.get(), pub), 1);

  // Usages and constraints.
  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_TRUE(X509_get_extension_flags(x.get()) & EXFLAG_CA);
  EXPECT_EQ(X509_get_pathlen(x.get()), -1);
  auto critical = [&](int nid) {
    const int at = X509_get_ext_by_NID(x.get(), nid, -1);
    return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(x.get(), at)) == 1;
  };
  EXPECT_TRUE(critical(NID_key_usage));
  EXPECT_TRUE(critical(NID_basic_constraints));

  // Alternative names: localhost, the host name, then every interface address.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  std::vector<std::string> dns, ips;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                       ASN1_STRING_length(g->d.dNSName));
    } else if (g->type == GEN_IPADD) {
      const int len = ASN1_STRING_length(g->d.iPAddress);
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(g->d.iPAddress), buf, sizeof buf);
      ips.emplace_back(buf);
    }
  }
  GENERAL_NAMES_free(names);
  EXPECT_EQ(dns, (std::vector<std::string>{"localhost", host}));
  EXPECT_NE(std::find(ips.begin(), ips.end(), "127.0.0.1"), ips.end());
  EXPECT_EQ(ips, interfaceIPs());

  // The key on disk is the certificate's.
  const std::string keyPEM = slurp(key);
  BIO* b = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  EVP_PKEY* priv = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(X509_check_private_key(x.get(), priv), 1);
  EVP_PKEY_free(priv);
}

TEST_F(HTTPSTest, AnExistingPairIsLoadedAndLeftAlone) {
  ASSERT_FALSE(prepareHTTPS());
  const fileState c = stateOf(cert), k = stateOf(key);
  EXPECT_FALSE(prepareHTTPS());
  EXPECT_EQ(stateOf(cert), c);
  EXPECT_EQ(stateOf(key), k);
}

TEST_F(HTTPSTest, ACertificateWithoutItsKeyFailsWithoutRegenerating) {
  ASSERT_FALSE(prepareHTTPS());
  const fileState c = stateOf(cert);
  ASSERT_EQ(::unlink(key.c_str()), 0);
  const error e = prepareHTTPS();
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("key.pem"), std::string::npos) << e.message();
  EXPECT_EQ(stateOf(cert), c);
  EXPECT_FALSE(fs::exists(key));
}

TEST_F(HTTPSTest, AnUnusablePairFails) {
  ASSERT_FALSE(prepareHTTPS());
  const std::string firstKey = slurp(key);
  // A second pair, then the first key beside the second certificate.
  ASSERT_EQ(::unlink(cert.c_str()), 0);
  ASSERT_FALSE(prepareHTTPS());
  ASSERT_NE(slurp(key), firstKey);
  spit(key, firstKey);
  const fileState c = stateOf(cert), k = stateOf(key);
  const error mismatch = prepareHTTPS();
  ASSERT_TRUE(mismatch);
  EXPECT_NE(mismatch.message().find("does not match"), std::string::npos) << mismatch.message();
  EXPECT_EQ(stateOf(cert), c);
  EXPECT_EQ(stateOf(key), k);

  spit(cert, "not a certificate\n");
  EXPECT_TRUE(prepareHTTPS());
  ASSERT_EQ(::unlink(cert.c_str()), 0);
  ASSERT_FALSE(prepareHTTPS());
  spit(key, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  EXPECT_TRUE(prepareHTTPS());
}

TEST_F(HTTPSTest, ALookUpFailureOtherThanAbsenceIsReturned) {
  spit("data", "a file where the directory belongs");
  const error e = prepareHTTPS();
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("not a directory"), std::string::npos) << e.message();
  EXPECT_EQ(slurp("data"), "a file where the directory belongs");
}

}  // namespace
}  // namespace qv
