// The TLS the client must still speak with every OpenSSL build it is linked with (the static
// one leaves most of OpenSSL out): TLS 1.2 and TLS 1.3 servers that allow one version and one
// suite each, with ECDSA and RSA certificates, certificate and host-name checks against the
// roots it is given, and resumption of the session on the next connection.
//
// The same expectations hold whatever OpenSSL configuration the process has. CTest runs this
// binary as it is (the host's own openssl.cnf applies to the fixtures), with OPENSSL_CONF naming
// testing/hostile-openssl.cnf loaded before the library starts (as when another part of an app
// loaded it), and with that file named but the library starting first, which must then keep
// any configuration from being read at all.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpClient.h"
#include "testing/DevCerts.h"
#include "testing/FixtureTls.h"
#include "testing/LogCapture.h"
#include "testing/OpenSslPtr.h"
#include "testing/ReservedPort.h"

namespace TalvixId {
namespace {

namespace tt = TalvixId::testing;

using SslContext = tt::OpenSslPtr<SSL_CTX, SSL_CTX_free>;
using Ssl = tt::OpenSslPtr<SSL, SSL_free>;

const tt::DevCertificates& certificates() {
  static const tt::DevCertificates certs = tt::generateDevCertificates();
  return certs;
}

// What `write` puts into a memory BIO, as text.
template <typename Write>
std::string pemText(Write write) {
  tt::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) throw std::runtime_error("PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// Most public servers present RSA chains: a self-signed RSA certificate for 127.0.0.1, which is
// its own root.
const tt::DevCertificates& rsaCertificates() {
  static const tt::DevCertificates certs = [] {
    tt::PrivateKey key(EVP_RSA_gen(2048));
    tt::X509Cert cert(X509_new());
    X509* x = cert.get();
    X509_NAME* name = x != nullptr ? X509_get_subject_name(x) : nullptr;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    using Extension = tt::OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free>;
    Extension names(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1"));
    if (!key || !x || X509_set_version(x, X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(x), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(x), 86400) == nullptr ||
        X509_set_pubkey(x, key.get()) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(x, name) != 1 || !names || X509_add_ext(x, names.get(), -1) != 1 ||
        X509_sign(x, key.get(), EVP_sha256()) <= 0) {
      throw std::runtime_error("RSA certificate");
    }
    const std::string certPem = pemText([x](BIO* bio) { return PEM_write_bio_X509(bio, x); });
    const std::string keyPem = pemText([&key](BIO* bio) {
      return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return tt::DevCertificates{certPem, certPem, keyPem, {}};
  }();
  return certs;
}

struct Handshake {
  std::string version;  // "TLSv1.2", "TLSv1.3"
  std::string cipher;   // OpenSSL's name of the suite
  std::string group;    // key exchange group
  bool resumed = false;
};

// A server that allows exactly one protocol version, one suite and one key exchange group, and
// answers every request with 200 and `Connection: close`, so that each request is a new
// handshake. Records each handshake that completed.
class OneSuiteServer {
 public:
  OneSuiteServer(int version, const std::string& suite, const std::string& group,
                 const std::string& host = "127.0.0.1",
                 const tt::DevCertificates& certs = certificates())
      : ctx_(SSL_CTX_new(TLS_server_method())) {
    // A client that gives up mid-handshake must not kill the process with the alert we send.
    static const bool ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)ignored;
    tt::Bio certBio(
        BIO_new_mem_buf(certs.serverCertPem.data(), static_cast<int>(certs.serverCertPem.size())));
    tt::X509Cert cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    tt::Bio keyBio(
        BIO_new_mem_buf(certs.serverKeyPem.data(), static_cast<int>(certs.serverKeyPem.size())));
    tt::PrivateKey key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    const bool suiteSet =
        ctx_ && tt::pinServerTls(ctx_.get()) && onlySuite(ctx_.get(), version, suite);
    if (!ctx_ || !cert || !key || SSL_CTX_set_min_proto_version(ctx_.get(), version) != 1 ||
        SSL_CTX_set_max_proto_version(ctx_.get(), version) != 1 || !suiteSet ||
        (!group.empty() && SSL_CTX_set1_groups_list(ctx_.get(), group.c_str()) != 1) ||
        SSL_CTX_set_dh_auto(ctx_.get(), 1) != 1 ||
        SSL_CTX_use_certificate(ctx_.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_.get(), key.get()) != 1) {
      ERR_clear_error();
      throw std::runtime_error("TLS server set-up for " + suite);
    }
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("TLS server socket");
    }
    url_ = "https://" + host + ":" + std::to_string(ntohs(addr.sin_port)) + "/";
    thread_ = std::thread([this] { serve(); });
  }

  ~OneSuiteServer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }

  OneSuiteServer(const OneSuiteServer&) = delete;
  OneSuiteServer& operator=(const OneSuiteServer&) = delete;

  const std::string& url() const { return url_; }

  // Allows `suite` alone, of the TLS 1.3 suites or of the TLS 1.2 ones.
  static bool onlySuite(SSL_CTX* ctx, int version, const std::string& suite) {
    return version == TLS1_3_VERSION ? SSL_CTX_set_ciphersuites(ctx, suite.c_str()) == 1
                                     : SSL_CTX_set_cipher_list(ctx, suite.c_str()) == 1;
  }

  std::vector<Handshake> handshakes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handshakes_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      answer(fd);
      close(fd);
    }
  }

  void answer(int fd) {
    Ssl ssl(SSL_new(ctx_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return;
    }
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
      if (n <= 0) {
        ERR_clear_error();
        return;
      }
      request.append(buffer, static_cast<size_t>(n));
    }
    Handshake h;
    h.version = SSL_get_version(ssl.get());
    h.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl.get()));
    const char* group = SSL_group_to_name(ssl.get(), SSL_get_negotiated_group(ssl.get()));
    h.group = group != nullptr ? group : "";
    h.resumed = SSL_session_reused(ssl.get()) == 1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handshakes_.push_back(h);
    }
    static const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    SSL_write(ssl.get(), response.data(), static_cast<int>(response.size()));
    SSL_shutdown(ssl.get());
    ERR_clear_error();
  }

  SslContext ctx_;
  int listener_ = -1;
  std::string url_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Handshake> handshakes_;
};

struct SuiteCase {
  int version;
  const char* versionName;
  const char* suite;
  const char* group;  // "": TLS 1.2's finite-field DHE, which names no group
  bool rsa = false;   // the RSA certificate instead of the development CA's ECDSA one
};

// What real servers pick: the TLS 1.3 suites, and under "HIGH:!aNULL:!MD5" the ECDHE suites
// with AES-GCM, ChaCha20-Poly1305 and AES-CBC; the groups X25519, the NIST curves and, for a
// server that insists, finite-field Diffie-Hellman.
const SuiteCase kSuites[] = {
    {TLS1_3_VERSION, "TLSv1.3", "TLS_AES_128_GCM_SHA256", "x25519"},
    {TLS1_3_VERSION, "TLSv1.3", "TLS_AES_256_GCM_SHA384", "secp256r1"},
    {TLS1_3_VERSION, "TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256", "secp384r1"},
    {TLS1_3_VERSION, "TLSv1.3", "TLS_AES_128_GCM_SHA256", "ffdhe2048"},
    {TLS1_2_VERSION, "TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256", "x25519"},
    {TLS1_2_VERSION, "TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384", "secp256r1"},
    {TLS1_2_VERSION, "TLSv1.2", "ECDHE-ECDSA-CHACHA20-POLY1305", "secp521r1"},
    {TLS1_2_VERSION, "TLSv1.2", "ECDHE-ECDSA-AES256-SHA384", "secp384r1"},
    {TLS1_3_VERSION, "TLSv1.3", "TLS_AES_128_GCM_SHA256", "x25519", true},
    {TLS1_2_VERSION, "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256", "secp256r1", true},
    {TLS1_2_VERSION, "TLSv1.2", "DHE-RSA-AES256-GCM-SHA384", "", true},
};

std::unique_ptr<HttpClient> verifyingClient(const std::string& caPem) {
  auto client = std::make_unique<HttpClient>(2, 1);
  client->enableSslVerification(true);
  client->setCaBundlePem(caPem);
  return client;
}

// Whether the OpenSSL this binary links can serve `suite` at all. The static build's is ours and
// serves every row; a system library can be built (or patched by the host) without some, as
// Debian-derived images that drop finite-field Diffie-Hellman do.
bool linkedOpenSslHas(const SuiteCase& c) {
  SslContext ctx(SSL_CTX_new(TLS_server_method()));
  const bool has = ctx && tt::pinServerTls(ctx.get()) &&
                   OneSuiteServer::onlySuite(ctx.get(), c.version, c.suite);
  ERR_clear_error();
  return has;
}

TEST(HttpTlsVersionsTest, VerifiesAndResumesWithEachVersionAndSuite) {
  tt::LogCapture log;
  for (const SuiteCase& c : kSuites) {
    SCOPED_TRACE(c.suite);
    if (!linkedOpenSslHas(c)) {
#ifdef TALVIXID_OWN_OPENSSL
      ADD_FAILURE() << "the static OpenSSL cannot serve " << c.suite;
#else
      std::printf("skipped: the system's OpenSSL cannot serve %s at all\n", c.suite);
#endif
      continue;
    }
    const tt::DevCertificates& certs = c.rsa ? rsaCertificates() : certificates();
    OneSuiteServer server(c.version, c.suite, c.group, "127.0.0.1", certs);
    std::unique_ptr<HttpClient> client = verifyingClient(certs.caPem);
    for (int i = 0; i < 2; ++i) {
      HttpResponse response = client->get(server.url());
      EXPECT_EQ(response.statusCode, 200) << response.error;
      EXPECT_EQ(response.body, "ok");
    }
    std::vector<Handshake> handshakes = server.handshakes();
    ASSERT_EQ(handshakes.size(), 2u);
    for (const Handshake& h : handshakes) {
      EXPECT_EQ(h.version, c.versionName);
      EXPECT_EQ(h.cipher, c.suite);
    }
    // A resumed TLS 1.2 session has no key exchange of its own.
    EXPECT_EQ(handshakes[0].group, c.group);
    EXPECT_FALSE(handshakes[0].resumed);
    EXPECT_TRUE(handshakes[1].resumed) << "the second connection did not resume the session";
  }
}

// Each of these must fail the handshake: the client's checks are all still there.
// OpenSSL 3.5 offers the hybrid post-quantum group X25519MLKEM768 first, with a key share for
// it and one for X25519: a server that supports the hybrid gets it, one that does not gets
// X25519, each in one round trip.
TEST(HttpTlsVersionsTest, TakesTheHybridPostQuantumGroupWhereTheServerHasIt) {
#if OPENSSL_VERSION_NUMBER < 0x30500000L || defined(OPENSSL_NO_ML_KEM)
  GTEST_SKIP() << "OpenSSL " << OPENSSL_VERSION_TEXT << " has no ML-KEM";
#else
  tt::LogCapture log;
  struct Case {
    const char* serverGroups;
    const char* want;
  };
  const Case cases[] = {
      {"X25519MLKEM768", "X25519MLKEM768"},
      {"x25519", "x25519"},
      {"x25519:X25519MLKEM768", "X25519MLKEM768"},  // the server's own order does not hold it back
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverGroups);
    OneSuiteServer server(TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", c.serverGroups);
    std::unique_ptr<HttpClient> client = verifyingClient(certificates().caPem);
    HttpResponse response = client->get(server.url());
    EXPECT_EQ(response.statusCode, 200) << response.error;
    const std::vector<Handshake> handshakes = server.handshakes();
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_EQ(handshakes[0].group, c.want);
    std::printf("server accepting %s: the client's handshake used %s\n", c.serverGroups,
                handshakes[0].group.c_str());
  }
#endif
}

TEST(HttpTlsVersionsTest, RefusesUntrustedRootsWrongNamesAndWeakSuites) {
  tt::LogCapture log;
  struct Case {
    const char* name;
    int version;
    const char* suite;
    const char* host;  // the server certificate names 127.0.0.1 to 127.0.0.3, not 127.0.0.4
    bool trustServerCa;
  };
  const Case cases[] = {
      {"untrusted root, TLS 1.3", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", "127.0.0.1", false},
      {"untrusted root, TLS 1.2", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "127.0.0.1",
       false},
      {"other host name, TLS 1.3", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", "127.0.0.4", true},
      {"other host name, TLS 1.2", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "127.0.0.4",
       true},
      // Outside "HIGH:!aNULL:!MD5": the client offers neither, so no suite is shared.
      {"anonymous suite", TLS1_2_VERSION, "AECDH-AES128-SHA:@SECLEVEL=0", "127.0.0.1", true},
#ifndef OPENSSL_NO_INTEGRITY_ONLY_CIPHERS  // the lean build has no NULL suites to offer at all
      {"NULL cipher", TLS1_2_VERSION, "ECDHE-ECDSA-NULL-SHA:@SECLEVEL=0", "127.0.0.1", true},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_unique<OneSuiteServer>(c.version, c.suite, "x25519", c.host);
    auto client = std::make_unique<HttpClient>(2, 1);
    client->enableSslVerification(true);
    client->setCaBundlePem(c.trustServerCa ? certificates().caPem
                                           : tt::generateDevCertificates().caPem);
    HttpResponse response = client->get(server->url());
    EXPECT_EQ(response.statusCode, 0);
    EXPECT_TRUE(server->handshakes().empty());
  }
}

// A hostile testing/hostile-openssl.cnf, when CTest names it: TLS 1.3 only, one suite, one group,
// one signature algorithm, security level 4, no middlebox compatibility.
bool hostileConfiguration() {
  const char* conf = std::getenv("OPENSSL_CONF");
  return conf != nullptr && std::string(conf).find("hostile-openssl.cnf") != std::string::npos;
}

// What a fresh context takes from the configuration that the process has loaded, if any.
bool freshContextShowsHostileSettings() {
  SslContext ctx(SSL_CTX_new(TLS_method()));
  return ctx && SSL_CTX_get_min_proto_version(ctx.get()) == TLS1_3_VERSION &&
         SSL_CTX_get_security_level(ctx.get()) == 4;
}

// Loads the file as another part of the process would, before the library starts: the rows above
// must then negotiate exactly as without it, the client's settings overriding every one of its
// lines.
class LoadConfigurationFirst : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("TALVIXID_TEST_LOAD_OPENSSL_CONF_FIRST") == nullptr) return;
    ASSERT_TRUE(hostileConfiguration()) << "OPENSSL_CONF names no hostile-openssl.cnf";
    ASSERT_EQ(OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr), 1);
    ASSERT_TRUE(freshContextShowsHostileSettings())
        << "the hostile configuration did not load: this run would prove nothing";
  }
};
const auto* const kLoadFirst = ::testing::AddGlobalTestEnvironment(new LoadConfigurationFirst);

TEST(HttpTlsVersionsTest, ReadsNoOpenSslConfigurationWhenItStartsFirst) {
  if (!hostileConfiguration() || std::getenv("TALVIXID_TEST_LOAD_OPENSSL_CONF_FIRST") != nullptr) {
    GTEST_SKIP() << "needs OPENSSL_CONF naming the hostile file, loaded by nobody before";
  }
  tt::LogCapture log;
  // The library starts first (its first transfer starts OpenSSL), before the certificates or
  // the server touch OpenSSL.
  auto client = std::make_unique<HttpClient>(2, 1);
  const tt::ReservedPort refusing;
  EXPECT_EQ(client->get(refusing.url()).statusCode, 0);
  client->enableSslVerification(true);
  client->setCaBundlePem(certificates().caPem);
  OneSuiteServer server(TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "x25519");
  HttpResponse response = client->get(server.url());
  EXPECT_EQ(response.statusCode, 200) << response.error;
  // Once the library has started OpenSSL, nothing in the process reads a configuration any more.
  EXPECT_FALSE(freshContextShowsHostileSettings());
}

}  // namespace
}  // namespace TalvixId
