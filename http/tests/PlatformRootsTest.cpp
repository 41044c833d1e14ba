// The platform's roots as Android keeps them, a directory of 150 files named by subject hash,
// read as the connections' chains need them: which files a connection reads, what it makes of
// good, unknown and broken ones, and that nothing is read twice.
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "http/PlatformRoots.h"
#include "http/SharedTls.h"
#include "http/tests/HttpTestSupport.h"
#include "testing/OpenSslPtr.h"

namespace TalvixId {
namespace {

namespace tt = TalvixId::testing;
using tt::kError;

constexpr int kRoots = 150;

std::string requestFailed(CURLcode code) {
  return std::string("Request failed: ") + curl_easy_strerror(code);
}

tt::X509Cert parseCertificate(const std::string& pem) {
  tt::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return tt::X509Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string pemOf(X509* cert) {
  tt::Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// The name Android gives the first file of a subject.
std::string hashName(X509* cert) {
  char name[16];
  std::snprintf(name, sizeof name, "%08lx", X509_NAME_hash_old(X509_get_subject_name(cert)));
  return name;
}

// A self-signed CA certificate for `subject`, signed with `key`, with a key identifier as real
// roots have: it tells apart roots of the same name.
std::string selfSignedPem(X509_NAME* subject, EVP_PKEY* key) {
  tt::X509Cert cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_set_subject_name(cert.get(), subject);
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  tt::OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free> keyId(
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash"));
  X509_add_ext(cert.get(), keyId.get(), -1);
  X509_sign(cert.get(), key, EVP_sha256());
  return pemOf(cert.get());
}

// Roots that no test server's chain leads to, one key for all: only their names matter.
const std::vector<std::string>& decoyRoots() {
  static const std::vector<std::string> roots = [] {
    tt::PrivateKey key(EVP_EC_gen("P-256"));
    std::vector<std::string> pems;
    for (int i = 0; i < kRoots; ++i) {
      tt::OpenSslPtr<X509_NAME, X509_NAME_free> name(X509_NAME_new());
      const std::string cn = "Decoy root " + std::to_string(i);
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
      pems.push_back(selfSignedPem(name.get(), key.get()));
    }
    return pems;
  }();
  return roots;
}

// A directory removed with everything in it when the test ends.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = ::testing::TempDir() + "talvix-roots-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path + "/" + name, std::ios::binary) << content;
  }
  // Certificates under their subject's hash, numbered as Android numbers a shared hash.
  void writeRoots(const std::vector<std::string>& pems) const {
    std::map<std::string, int> used;
    for (const std::string& pem : pems) {
      const std::string hash = hashName(parseCertificate(pem).get());
      write(hash + "." + std::to_string(used[hash]++), pem);
    }
  }

  std::string path;
};

// What Android's files hold after the PEM block; the reader must skip it.
constexpr const char* kTextDump = "Certificate:\n    Data:\n        Version: 3 (0x2)";

class PlatformRootsTest : public tt::HttpTest {
 protected:
  PlatformRootsTest()
      : HttpTest(tlsOptions()), caHash(hashName(parseCertificate(server.caPem()).get())) {}
  ~PlatformRootsTest() override { SharedTls::usePlatformDirectories({}); }

  static tt::ServerOptions tlsOptions() {
    tt::ServerOptions options;
    options.tls = true;
    return options;
  }

  // Clients made from here on trust `dirs` as Android's, with nothing read yet.
  void usePlatform(std::vector<std::string> dirs) {
    SharedTls::usePlatformDirectories(std::move(dirs));
    resetClient(8, 1);
  }

  // A directory of kRoots roots: decoys, and under the CA's hash the files given.
  void writeDirectory(const ScratchDirectory& dir, const std::vector<std::string>& caFiles) {
    const std::vector<std::string>& decoys = decoyRoots();
    dir.writeRoots({decoys.begin(), decoys.end() - static_cast<long>(caFiles.size())});
    for (size_t n = 0; n < caFiles.size(); ++n) {
      dir.write(caHash + "." + std::to_string(n), caFiles[n]);
    }
  }

  int32_t getStatus(HttpClient& c) { return c.get(server.url("/roots")).statusCode; }

  const std::string caHash;
};

TEST_F(PlatformRootsTest, AConnectionReadsOnlyTheFileOfItsIssuerAndLaterOnesNothing) {
  ScratchDirectory dir;
  writeDirectory(dir, {server.caPem() + kTextDump});
  usePlatform({dir.path});

  EXPECT_EQ(getStatus(*client), 404);
  EXPECT_EQ(SharedTls::platformFilesRead(), 1u);

  // New connections: a second client (its own TLS sessions, so a full handshake) and a burst of
  // first connections on a third.
  HttpClient second(2, 1);
  EXPECT_EQ(getStatus(second), 404);
  HttpClient third(8, 1);
  std::vector<int32_t> statuses(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < statuses.size(); ++i) {
    threads.emplace_back([&, i] { statuses[i] = getStatus(third); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(statuses, std::vector<int32_t>(8, 404));
  EXPECT_GE(server.connectionCount(), 3u);
  EXPECT_EQ(SharedTls::platformFilesRead(), 1u);
  EXPECT_EQ(third.busyHandleCount(), 0u);
}

// Several first connections at once need the same issuer: one of them reads it.
TEST_F(PlatformRootsTest, SimultaneousFirstConnectionsReadTheIssuerOnce) {
  ScratchDirectory dir;
  writeDirectory(dir, {server.caPem()});
  usePlatform({dir.path});
  std::vector<int32_t> statuses(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < statuses.size(); ++i) {
    threads.emplace_back([&, i] { statuses[i] = getStatus(*client); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(statuses, std::vector<int32_t>(8, 404));
  EXPECT_EQ(SharedTls::platformFilesRead(), 1u);
}

// Whatever lies under the issuer's hash: each file counts alone, and none is read twice.
TEST_F(PlatformRootsTest, FilesUnderTheIssuersHashCountOneByOne) {
  const std::string ca = server.caPem();
  tt::PrivateKey otherKey(EVP_EC_gen("P-256"));
  const std::string sameNameOtherKey =
      selfSignedPem(X509_get_subject_name(parseCertificate(ca).get()), otherKey.get());
  const std::string broken = "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n";
  const std::string fifo = "fifo", directory = "directory";
  struct Case {
    const char* name;
    std::vector<std::string> files;  // under the CA's hash, in order
    int32_t wantStatus;
    size_t wantRead;
  };
  const Case cases[] = {
      {"the issuer", {ca}, 404, 1},
      {"no file of its hash: unknown issuer", {}, 0, 0},
      {"a broken file", {broken}, 0, 1},
      {"text without a certificate", {kTextDump}, 0, 1},
      {"a broken file, then the issuer", {broken, ca}, 404, 2},
      {"an empty file, then the issuer", {"", ca}, 404, 2},
      {"another root of the same name, then the issuer", {sameNameOtherKey, ca}, 404, 2},
      {"a FIFO, then the issuer", {fifo, ca}, 404, 2},  // must not block
      {"a directory, then the issuer", {directory, ca}, 404, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    writeDirectory(dir, {});
    for (size_t n = 0; n < c.files.size(); ++n) {
      const std::string path = dir.path + "/" + caHash + "." + std::to_string(n);
      if (c.files[n] == fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else if (c.files[n] == directory) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      } else {
        dir.write(caHash + "." + std::to_string(n), c.files[n]);
      }
    }
    usePlatform({dir.path});
    EXPECT_EQ(getStatus(*client), c.wantStatus);
    if (c.wantStatus == 0) {
      const std::vector<std::string> errors = messages(kError);
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(errors[0], requestFailed(CURLE_PEER_FAILED_VERIFICATION));
    }
    EXPECT_EQ(SharedTls::platformFilesRead(), c.wantRead);

    HttpClient again(2, 1);  // a new connection with a full handshake
    EXPECT_EQ(getStatus(again), c.wantStatus);
    EXPECT_EQ(SharedTls::platformFilesRead(), c.wantRead);
  }
}

// As before, the first directory that can be listed serves; with none, every connection fails as
// with unreadable roots.
TEST_F(PlatformRootsTest, TheFirstDirectoryThatListsServes) {
  ScratchDirectory good, empty, other;
  writeDirectory(good, {server.caPem()});
  other.writeRoots({decoyRoots()[0]});
  const std::string absent = good.path + "/absent";
  struct Case {
    const char* name;
    std::vector<std::string> dirs;
    int32_t wantStatus;
    CURLcode wantCode;
  };
  const Case cases[] = {
      {"absent and empty ones skipped", {absent, empty.path, good.path}, 404, CURLE_OK},
      {"one that lists comes first", {other.path, good.path}, 0, CURLE_PEER_FAILED_VERIFICATION},
      {"none lists", {absent, empty.path}, 0, CURLE_SSL_CACERT_BADFILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    usePlatform(c.dirs);
    EXPECT_EQ(getStatus(*client), c.wantStatus);
    if (c.wantCode != CURLE_OK) {
      const std::vector<std::string> errors = messages(kError);
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(errors[0], requestFailed(c.wantCode));
    }
  }
}

#ifndef __ANDROID__
TEST(PlatformDirectoriesTest, LeavesRootsToLibcurlOffAndroid) {
  EXPECT_TRUE(platformCertificateDirectories().empty());
}
#endif

}  // namespace
}  // namespace TalvixId
