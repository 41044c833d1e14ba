// Root certificates of the platform, for TLS back ends that do not find them on their own, and the
// rules for reading a file of roots that the app's own CA file shares.
//
// Android keeps one file per root, named "<hash>.<n>" after the old (MD5-based) OpenSSL hash of
// the certificate's subject; n tells apart subjects with the same hash. A store finds the issuer a
// chain needs by that name while the chain is verified, so the first connection reads the file or
// two its chain needs instead of parsing some 140 roots before its handshake. What it read stays
// in the store for the life of the store.
#pragma once

#include <openssl/bio.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace TalvixId {

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The most a file of roots may hold: one root is 1-2 KB, a bundle of every root about 200 KB.
constexpr size_t kMaxRootFileBytes = 1024 * 1024;     // a file of the platform's directory
constexpr size_t kMaxCaFileBytes = 16 * 1024 * 1024;  // the app's own CA file

// What readRootFile found at a path.
enum class RootFile { read, unreadable, notRegular, tooLarge };

// A file of roots of at most `maxBytes`, read whole into memory (read through a descriptor BIO,
// PEM text costs a system call per byte), or null; `found` says why not. Only a regular file is
// read, and it is opened without blocking: a FIFO would hold the connection for ever (no time
// limit covers reading the roots), and a device or a directory holds no certificates. A larger
// file is refused by its size, and one that grows past the limit while it is read is refused
// there: nothing beyond the limit is read.
BioPtr readRootFile(const std::string& path, size_t maxBytes, RootFile& found);

// Every certificate and revocation list of the PEM text in `bio`, added to `store`. The number
// added; 0 when the text holds none, -1 when it is broken or the store refuses one (then nothing
// of the text is added, unless the store failed half way).
int addPemObjects(X509_STORE* store, BIO* bio);

// The platform's certificate directories in the order they are tried: Android's; none elsewhere,
// where libcurl's default store already knows the system's roots.
std::vector<std::string> platformCertificateDirectories();

// What a store's directory lookup has done so far.
struct DirectoryLookupStats {
  std::atomic<size_t> filesRead{0};  // files it tried to read, however that turned out
};

// Gives `store` a lookup in the first of `dirs` that can be listed to its end and names anything
// (listing reads no file). For a subject that no certificate in the store has, it reads the
// directory's files "<hash>.<n>" of that subject once, with the rules of readRootFile and
// addPemObjects per file: a file that cannot be read or is broken adds nothing and costs no other.
// The store's searches for an issuer, or for a chain's certificate among the roots, wait for
// every file of the name's hash, so that a chain to "<hash>.1" verifies while another thread is
// still between "<hash>.0" and "<hash>.1".
// The lookup's counters, owned by the store; null when no directory qualifies or memory ran out.
// Once per store.
const DirectoryLookupStats* addDirectoryLookup(X509_STORE* store,
                                               const std::vector<std::string>& dirs);

}  // namespace TalvixId
