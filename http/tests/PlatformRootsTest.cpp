// The platform's roots as Android keeps them, a directory of 150 files named by subject hash,
// read as the connections' chains need them: which files a connection reads, what it makes of
// good, unknown and broken ones, and that nothing is read twice.
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/PlatformRoots.h"
#include "http/SharedTls.h"
#include "http/tests/HttpTestSupport.h"
#include "testing/OpenSslPtr.h"
#include "testing/ResidentMemory.h"

#if defined(__SANITIZE_THREAD__)
#define TALVIX_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TALVIX_TEST_TSAN 1
#endif
#endif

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
  // `content` made `size` bytes long with a hole, which costs neither disk nor time.
  void writeSized(const std::string& name, const std::string& content, off_t size) const {
    write(name, content);
    ASSERT_EQ(::truncate((path + "/" + name).c_str(), size), 0);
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
  const std::string fifo = "fifo", directory = "directory", atCap = "the issuer, at the cap";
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
      {"the issuer in a file as large as a root file may be", {atCap}, 404, 1},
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
      } else if (c.files[n] == atCap) {
        dir.writeSized(caHash + "." + std::to_string(n), ca, kMaxRootFileBytes);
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

// A root file or a CA file over its cap is refused by its size, unread: a line names the cap, and
// the other roots still serve.
TEST_F(PlatformRootsTest, FilesOverTheCapAreRefusedUnread) {
  constexpr off_t kMiB = 1024 * 1024;
  const std::string ca = server.caPem();
  ScratchDirectory dir;
  const std::string hugeRoot = caHash + ".0", hugeBundle = "bundle.pem", bundleAtCap = "cap.pem";
  dir.writeSized(hugeRoot, ca, 256 * kMiB);
  dir.writeSized(hugeBundle, ca, 512 * kMiB);
  dir.writeSized(bundleAtCap, ca, kMaxCaFileBytes);
  ScratchDirectory withIssuer;
  withIssuer.writeSized(hugeRoot, ca, 256 * kMiB);
  withIssuer.write(caHash + ".1", ca);
  const std::string rootLine = "Root file exceeds the limit of 1048576 bytes: ";
  const std::string bundleLine = "CA file exceeds the limit of 16777216 bytes: ";
  struct Case {
    const char* name;
    std::string platformDir;  // the platform's roots, when no CA file is given
    std::string caFile;
    int32_t wantStatus;
    std::vector<std::string> wantErrors;
  };
  const Case cases[] = {
      {"a root file of 256 MiB, then the issuer",
       withIssuer.path,
       "",
       404,
       {rootLine + withIssuer.path + "/" + hugeRoot}},
      {"the issuer only in a root file of 256 MiB",
       dir.path,
       "",
       0,
       {rootLine + dir.path + "/" + hugeRoot, requestFailed(CURLE_PEER_FAILED_VERIFICATION)}},
      {"a CA file of 512 MiB",
       "",
       dir.path + "/" + hugeBundle,
       0,
       {bundleLine + dir.path + "/" + hugeBundle, requestFailed(CURLE_SSL_CACERT_BADFILE)}},
      {"a CA file as large as one may be", "", dir.path + "/" + bundleAtCap, 404, {}},
  };
#if defined(TALVIX_TEST_ASAN) || defined(TALVIX_TEST_TSAN)
  const bool measure = false;  // their allocators keep freed memory resident
#else
  const bool measure = tt::canResetPeak();
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.caFile.empty()) {
      usePlatform({c.platformDir});
    } else {
      resetClient(8, 1);
      client->setCaBundleFile(c.caFile);
    }
    log.clear();
    const size_t before = tt::statusBytes("VmRSS");
    if (measure) {
      ASSERT_TRUE(tt::resetPeak());
    }
    EXPECT_EQ(getStatus(*client), c.wantStatus);
    const size_t peak = tt::statusBytes("VmHWM");
    if (measure && !c.wantErrors.empty()) {  // a file refused
      EXPECT_LT(peak, before + 4 * kMiB);    // a handshake's buffers, not a file's
    }
    std::vector<std::string> errors = messages(kError);
    if (errors.size() > c.wantErrors.size()) errors.resize(c.wantErrors.size());  // the help lines
    EXPECT_EQ(errors, c.wantErrors);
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

// Roots that share a subject, as Android keeps an expired root beside its renewal and a re-keyed
// one beside the old: a chain to any of them verifies the same whether or not another thread is
// reading the files of that subject at the same moment.
class SameSubjectRootsTest : public ::testing::Test {
 protected:
  struct Validity {
    long fromSeconds;  // relative to now
    long toSeconds;
  };
  static constexpr Validity kValid{-3600, 3600L * 24 * 365};
  static constexpr Validity kExpired{-3600L * 24 * 365, -3600L * 24 * 30};

  // A certificate for `subject`, issued under `issuerName` and signed with `signer`; a CA when
  // `ca`. Key identifiers as real ones have: they tell apart issuers of the same name.
  static tt::X509Cert certificate(const std::string& subject, EVP_PKEY* key,
                                  const std::string& issuerName, EVP_PKEY* signer,
                                  Validity validity, bool ca) {
    tt::X509Cert cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.fromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.toSeconds);
    X509_set_subject_name(cert.get(), name(subject).get());
    X509_set_issuer_name(cert.get(), name(issuerName).get());
    X509_set_pubkey(cert.get(), key);
    // The issuer's key identifier is the hash of its key, as the subject key identifier is.
    tt::X509Cert issuer(X509_new());
    X509_set_pubkey(issuer.get(), signer);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    X509V3_set_ctx(&ctx, issuer.get(), issuer.get(), nullptr, nullptr, 0);
    addExtension(issuer.get(), &ctx, NID_subject_key_identifier, "hash");
    X509V3_set_ctx(&ctx, issuer.get(), cert.get(), nullptr, nullptr, 0);
    addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    if (ca) addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_sign(cert.get(), signer, EVP_sha256());
    return cert;
  }

  static tt::OpenSslPtr<X509_NAME, X509_NAME_free> name(const std::string& cn) {
    tt::OpenSslPtr<X509_NAME, X509_NAME_free> n(X509_NAME_new());
    X509_NAME_add_entry_by_txt(n.get(), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return n;
  }

  static void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    tt::OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free> ext(
        X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
    ASSERT_NE(ext, nullptr);
    X509_add_ext(cert, ext.get(), -1);
  }

  // The verdict of `store` on `leaf`.
  static int verdict(X509_STORE* store, X509* leaf) {
    tt::OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, nullptr) != 1) return -1;
    return X509_verify_cert(ctx.get()) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
  }

  static inline long serial = 0;
};

TEST_F(SameSubjectRootsTest, EveryThreadSeesEveryRootOfTheSubject) {
  const std::string root = "Renewed root";
  tt::PrivateKey keyA(EVP_EC_gen("P-256")), keyB(EVP_EC_gen("P-256")), keyC(EVP_EC_gen("P-256")),
      leafKey(EVP_EC_gen("P-256"));
  struct Chain {
    const char* name;
    tt::X509Cert leaf;
    int want;
  };
  struct Case {
    const char* name;
    std::vector<tt::X509Cert> roots;  // the files "<hash>.0", "<hash>.1", ...
    std::vector<Chain> chains;
  };
  std::vector<Case> cases;
  auto leaf = [&](EVP_PKEY* signer) {
    return certificate("leaf", leafKey.get(), root, signer, kValid, false);
  };
  {
    Case c{"an expired root, then its renewal with the same key", {}, {}};
    c.roots.push_back(certificate(root, keyA.get(), root, keyA.get(), kExpired, true));
    c.roots.push_back(certificate(root, keyA.get(), root, keyA.get(), kValid, true));
    c.chains.push_back({"its chain", leaf(keyA.get()), X509_V_OK});
    c.chains.push_back({"a chain to an unknown key", leaf(keyC.get()),
                        X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY});
    cases.push_back(std::move(c));
  }
  {
    Case c{"a root, then its successor with another key", {}, {}};
    c.roots.push_back(certificate(root, keyA.get(), root, keyA.get(), kValid, true));
    c.roots.push_back(certificate(root, keyB.get(), root, keyB.get(), kValid, true));
    c.chains.push_back({"a chain to the first", leaf(keyA.get()), X509_V_OK});
    c.chains.push_back({"a chain to the second", leaf(keyB.get()), X509_V_OK});
    c.chains.push_back({"a chain to an unknown key", leaf(keyC.get()),
                        X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY});
    cases.push_back(std::move(c));
  }
  {
    Case c{"an expired root with another key, then its renewal", {}, {}};
    c.roots.push_back(certificate(root, keyA.get(), root, keyA.get(), kExpired, true));
    c.roots.push_back(certificate(root, keyB.get(), root, keyB.get(), kValid, true));
    c.chains.push_back({"a chain to the renewal", leaf(keyB.get()), X509_V_OK});
    c.chains.push_back(
        {"a chain to the expired one", leaf(keyA.get()), X509_V_ERR_CERT_HAS_EXPIRED});
    cases.push_back(std::move(c));
  }

  constexpr size_t kThreads = 8;
  constexpr int kRounds = 1500;  // each on a fresh store: every round reads the files anew
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    for (size_t n = 0; n < c.roots.size(); ++n) {
      dir.write(hashName(c.roots[n].get()) + "." + std::to_string(n), pemOf(c.roots[n].get()));
    }
    // Each thread verifies its chain on the round's store; all start the round together.
    std::mutex mutex;
    std::condition_variable changed;
    int round = -1;
    size_t waiting = 0;
    X509_STORE* store = nullptr;
    // Per thread, the rounds it got a wrong verdict in, and that verdict.
    std::vector<std::vector<std::pair<int, int>>> wrong(kThreads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const Chain& chain = c.chains[t % c.chains.size()];
        for (int r = 0; r < kRounds; ++r) {
          X509_STORE* roundStore = nullptr;
          {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return round >= r; });
            roundStore = store;
          }
          const int got = verdict(roundStore, chain.leaf.get());
          if (got != chain.want) wrong[t].push_back({r, got});
          std::lock_guard<std::mutex> lock(mutex);
          ++waiting;
          changed.notify_all();
        }
      });
    }
    for (int r = 0; r < kRounds; ++r) {
      tt::OpenSslPtr<X509_STORE, X509_STORE_free> fresh(X509_STORE_new());
      X509_STORE_set_flags(fresh.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
      ASSERT_NE(addDirectoryLookup(fresh.get(), {dir.path}), nullptr);
      std::unique_lock<std::mutex> lock(mutex);
      store = fresh.get();
      waiting = 0;
      round = r;
      changed.notify_all();
      changed.wait(lock, [&] { return waiting == kThreads; });
      lock.unlock();
      fresh.reset();
    }
    for (std::thread& t : threads) t.join();
    for (size_t t = 0; t < kThreads; ++t) {
      if (wrong[t].empty()) continue;
      ADD_FAILURE() << c.chains[t % c.chains.size()].name << ", thread " << t << ": "
                    << wrong[t].size() << " wrong verdicts, the first in round "
                    << wrong[t][0].first << ": "
                    << X509_verify_cert_error_string(wrong[t][0].second);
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
