// A throwaway CA and one server certificate, made with OpenSSL at run time so that no key ever
// lives in the repository. EC P-256 keys keep generation fast enough to do per test server.
#include "testing/DevCerts.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "testing/OpenSslPtr.h"

namespace TalvixId::testing {
namespace {

using Bignum = OpenSslPtr<BIGNUM, BN_free>;
using Extension = OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free>;

constexpr long kDaySeconds = 24L * 60 * 60;
// Two years of 365 days is 63,072,000 seconds, which still fits where long has 32 bits.
constexpr long kValiditySeconds = 2L * 365 * kDaySeconds;

// Reports the oldest error in this thread's OpenSSL queue, then empties the queue so that a later
// failure cannot pick up a leftover from this one.
[[noreturn]] void fail(const std::string& what) {
  std::string detail;
  if (unsigned long code = ERR_get_error(); code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    detail = std::string(": ") + text;
  }
  ERR_clear_error();
  throw std::runtime_error("dev certificates: " + what + detail);
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

PrivateKey newKey() {
  PrivateKey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// Setting the top bit makes every serial a full 64 bits long and never zero. The value is written
// into the serial object the certificate already owns, so nothing has to be handed back to it.
void setRandomSerial(X509* cert) {
  Bignum serial(BN_new());
  check(serial && BN_rand(serial.get(), 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1, "serial");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr, "serial");
}

// The name belongs to the certificate and is edited in place. Each entry is appended as its own
// component, with -1 as the length telling OpenSSL to measure the string.
void setSubject(X509* cert, const char* commonName) {
  X509_NAME* name = X509_get_subject_name(cert);
  auto add = [name](const char* field, const char* value) {
    check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(value), -1, -1, 0) == 1,
          "subject name");
  };
  add("O", "TalvixId development");
  add("CN", commonName);
}

// `issuer` null means self-signed; extensions are (nid, OpenSSL config text) pairs; validity is
// in seconds from now.
X509Cert newCertificate(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                        const std::vector<std::pair<int, const char*>>& extensions,
                        long validFrom = -kDaySeconds, long validTo = kValiditySeconds) {
  X509Cert cert(X509_new());
  check(cert != nullptr, "certificate allocation");
  X509* x = cert.get();
  check(X509_set_version(x, X509_VERSION_3) == 1, "version");
  setRandomSerial(x);
  // Both offsets count from the current time, so the default of -86,400 starts validity a day ago.
  // Tests get an expired certificate by passing a negative validTo as well.
  check(X509_gmtime_adj(X509_getm_notBefore(x), validFrom) != nullptr, "validity");
  check(X509_gmtime_adj(X509_getm_notAfter(x), validTo) != nullptr, "validity");
  check(X509_set_pubkey(x, key) == 1, "public key");
  setSubject(x, commonName);
  // A self-signed certificate acts as its own issuer here, so its subject has to be filled in
  // before the issuer name is copied from it.
  X509* signer = issuer != nullptr ? issuer : x;
  check(X509_set_issuer_name(x, X509_get_subject_name(signer)) == 1, "issuer name");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extension texts are resolved against these two certificates: "hash" digests the public key
  // of x, and "keyid" copies the signer's subject key identifier. The public key must therefore be
  // set already, and an issuer needs its own identifier extension first.
  X509V3_set_ctx(&ctx, signer, x, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores a copy, so ext still owns its object and frees it on each pass.
    check(ext && X509_add_ext(x, ext.get(), -1) == 1, "extension");
  }
  // Signing comes last because the signature covers every field and extension set above. Success
  // returns the signature's size, hence the test for more than zero.
  check(X509_sign(x, issuerKey, EVP_sha256()) > 0, "signature");
  return cert;
}

// The data pointer refers to the BIO's own buffer, so the bytes are copied out before the caller's
// Bio frees it.
std::string drain(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string certPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  return drain(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase the key is written unencrypted.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  return drain(bio.get());
}

// --- files -------------------------------------------------------------------------------

class FileDescriptor {
 public:
  // Accepts a negative descriptor, so a caller can wrap the result of a call first and test it
  // afterwards.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void failErrno(const std::string& what) {
  throw std::runtime_error("dev certificates: " + what + ": " + std::strerror(errno));
}

void makeDirectories(const std::string& dir) {
  // Searching from index 1 skips a leading slash. "/a/b" makes "/a", then "/a/b" when no slash is
  // left, so the exit test has to follow the mkdir.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string prefix = dir.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      failErrno("mkdir " + prefix);
    }
    if (slash == std::string::npos) break;
  }
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) failErrno("read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Written beside the target and renamed over it, so a reader never sees half a file.
void writeFileAtomically(const std::string& path, const std::string& content, mode_t mode) {
  std::string temp = path + ".XXXXXX";
  // mkstemp replaces the X's in temp itself, so temp then holds the real name for the rename or
  // unlink below.
  FileDescriptor fd(::mkstemp(temp.data()));
  if (fd.get() < 0) failErrno("create " + temp);
  // mkstemp creates the file for its owner alone; fchmod then sets the exact mode, which the umask
  // does not alter.
  bool ok = ::fchmod(fd.get(), mode) == 0;
  // A write may take only part of the data: of 1000 bytes, a first call taking 600 leaves done at
  // 600 and the next asks for 400. An interrupted call is repeated.
  for (size_t done = 0; ok && done < content.size();) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The content is flushed to disk before the rename gives it its final name.
  ok = ok && ::fsync(fd.get()) == 0;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    // unlink can overwrite errno, which failErrno needs for its message.
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    failErrno("write " + path);
  }
}

// Held while checking and creating the files: without it two first users (say, a test and the
// local identity server) could each rename in their own CA and leave a mismatched set.
class DirectoryLock {
 public:
  // The lock has a file of its own because the certificate files are replaced by renames. Each
  // instance opens it anew, so flock also excludes other threads of this process.
  explicit DirectoryLock(const std::string& dir)
      : fd_(::open((dir + "/.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    if (fd_.get() < 0) failErrno("open lock in " + dir);
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) failErrno("lock " + dir);
    }
  }  // closing the descriptor releases the lock

 private:
  FileDescriptor fd_;
};

}  // namespace

DevCertificates generateDevCertificates(const LeafOptions& leaf) {
  PrivateKey caKey = newKey();
  // The CA and intermediate keys are freed on return; only the server's key is handed out, so
  // nothing further can be issued under this CA.
  X509Cert ca = newCertificate("TalvixId development CA", caKey.get(), nullptr, caKey.get(),
                               {{NID_basic_constraints, "critical,CA:TRUE"},
                                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                {NID_subject_key_identifier, "hash"}});
  PrivateKey intermediateKey;
  X509Cert intermediate;
  if (leaf.viaIntermediate) {
    intermediateKey = newKey();
    // pathlen:0 lets this CA issue end certificates but no further CA below it.
    intermediate = newCertificate("TalvixId development intermediate CA", intermediateKey.get(),
                                  ca.get(), caKey.get(),
                                  {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                   {NID_subject_key_identifier, "hash"},
                                   {NID_authority_key_identifier, "keyid:always"}});
  }
  X509* issuer = intermediate ? intermediate.get() : ca.get();
  EVP_PKEY* issuerKey = intermediate ? intermediateKey.get() : caKey.get();
  std::vector<std::pair<int, const char*>> extensions = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"}};
  // The vector borrows the text from leaf, which outlives the newCertificate call.
  if (!leaf.names.empty()) extensions.emplace_back(NID_subject_alt_name, leaf.names.c_str());
  PrivateKey serverKey = newKey();
  X509Cert server = newCertificate(leaf.commonName.c_str(), serverKey.get(), issuer, issuerKey,
                                   extensions, leaf.validFromSeconds, leaf.validToSeconds);
  return {certPem(ca.get()), certPem(server.get()), keyPem(serverKey.get()),
          intermediate ? certPem(intermediate.get()) : std::string()};
}

DevCertificates ensureDevCertificates(const std::string& dir) {
  if (dir.empty()) throw std::runtime_error("dev certificates: empty directory");
  makeDirectories(dir);
  // The directory must exist before its lock file can be opened. The lock is held until return,
  // covering the check, the reads and the writes.
  DirectoryLock lock(dir);
  const std::string caPath = dir + "/ca.pem";
  const std::string certPath = dir + "/server.pem";
  const std::string keyPath = dir + "/server.key";
  // One missing file causes all three to be remade, since a new server certificate would not match
  // an old CA.
  if (exists(caPath) && exists(certPath) && exists(keyPath)) {
    return {readFile(caPath), readFile(certPath), readFile(keyPath), {}};
  }
  DevCertificates made = generateDevCertificates();
  // ca.pem goes last: in an empty directory, a run that stops partway leaves it absent, and the
  // next call starts over.
  writeFileAtomically(keyPath, made.serverKeyPem, 0600);
  writeFileAtomically(certPath, made.serverCertPem, 0644);
  writeFileAtomically(caPath, made.caPem, 0644);
  return made;
}

}  // namespace TalvixId::testing
