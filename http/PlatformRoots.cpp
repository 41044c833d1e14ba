#include "http/PlatformRoots.h"

#include <android/log.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <set>
#include <utility>

#define TALVIX_LOG(priority, ...) __android_log_print(priority, "Talvix-HttpClient", __VA_ARGS__)

namespace TalvixId {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

struct Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  const int fd;
};

struct InfoFree {
  void operator()(STACK_OF(X509_INFO) * infos) const noexcept {
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
};

// The directory's entry names, sorted, or none when it cannot be opened or read to its end:
// readdir answers null both at the end and on a failure (EOVERFLOW on 32-bit glibc without
// large-file support), and only errno tells them apart. Half a trust store is not offered.
std::vector<std::string> entryNames(const std::string& dir) {
  std::vector<std::string> names;
  Dir handle(opendir(dir.c_str()));
  if (!handle) return names;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return {};
      break;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool isDigits(const std::string& text, size_t from) {
  return from < text.size() && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                                           text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The listed names "<hash>.<n>" of one hash.
std::vector<std::string> filesOfHash(const std::vector<std::string>& names, unsigned long hash) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%08lx.", hash & 0xffffffffUL);
  const std::string want = prefix;
  std::vector<std::string> files;
  for (auto it = std::lower_bound(names.begin(), names.end(), want);
       it != names.end() && it->compare(0, want.size(), want) == 0; ++it) {
    if (isDigits(*it, want.size())) files.push_back(*it);
  }
  return files;
}

struct HashedDirectory {
  HashedDirectory(std::string dir, std::vector<std::string> names)
      : dir(std::move(dir)), names(std::move(names)) {}
  const std::string dir;
  const std::vector<std::string> names;  // sorted
  std::mutex mutex;                      // OpenSSL calls a lookup without any lock of its own
  std::set<unsigned long> read;          // hashes whose files were read, found or not
  DirectoryLookupStats stats;
};

// The files of `hash`, once for the life of the store: a hash with no file, or only broken ones,
// is not looked for again either. Marked read only when done, so running out of memory half way
// costs a second reading, never a root.
void readHashOnce(X509_STORE* store, HashedDirectory& directory, unsigned long hash) {
  std::lock_guard<std::mutex> lock(directory.mutex);
  if (directory.read.count(hash) != 0) return;
  for (const std::string& name : filesOfHash(directory.names, hash)) {
    ++directory.stats.filesRead;
    const std::string path = directory.dir + "/" + name;
    RootFile found = RootFile::read;
    BioPtr file = readRootFile(path, kMaxRootFileBytes, found);
    if (file) addPemObjects(store, file.get());
    if (found == RootFile::tooLarge) {
      TALVIX_LOG(ANDROID_LOG_ERROR, "Root file exceeds the limit of %zu bytes: %s",
                 kMaxRootFileBytes, path.c_str());
    }
  }
  directory.read.insert(hash);
}

// The store's certificate for `name`, lent to `ret` as OpenSSL's own lookups lend it: the caller
// takes its own reference.
int storedCertificate(X509_STORE* store, const X509_NAME* name, X509_OBJECT* ret) {
  if (X509_STORE_lock(store) != 1) return 0;
  const X509_OBJECT* found =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = found != nullptr ? X509_OBJECT_get0_X509(found) : nullptr;
  const bool lent = cert != nullptr && X509_OBJECT_set1_X509(ret, cert) == 1;
  X509_STORE_unlock(store);
  if (lent) X509_free(cert);  // the store keeps its reference, and never drops a certificate
  return lent ? 1 : 0;
}

// The files of `hash` read into the store, or given up for now (out of memory). A broken file
// leaves its parse errors in the thread's queue, and libcurl, reading them after the handshake,
// would report a connect error instead of an unverified peer.
void readHash(X509_STORE* store, HashedDirectory& directory, unsigned long hash) {
  ERR_set_mark();
  try {
    readHashOnce(store, directory, hash);
  } catch (const std::bad_alloc&) {  // called from C: the chain then fails as unverified
  }
  ERR_pop_to_mark();
}

int getBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                 X509_OBJECT* ret) {
  auto* directory = static_cast<HashedDirectory*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  // Revocation lists are read with the certificates of their files; none are looked up alone.
  if (directory == nullptr || store == nullptr || name == nullptr || type != X509_LU_X509) return 0;
  readHash(store, *directory, X509_NAME_hash_old(name));
  return storedCertificate(store, name, ret);
}

// The store's directory, for the verification's own searches below.
int directoryIndex() {
  static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Before the verification searches the store for certificates of `name`, every file of its hash
// is in: OpenSSL asks a lookup only when the store holds no certificate of that subject, so a
// thread that found "<hash>.0" just added would never wait for "<hash>.1" and fail a chain to it.
void readBeforeSearch(X509_STORE_CTX* ctx, const X509_NAME* name) {
  X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
  auto* directory =
      store != nullptr
          ? static_cast<HashedDirectory*>(X509_STORE_get_ex_data(store, directoryIndex()))
          : nullptr;
  if (directory != nullptr && name != nullptr) {
    readHash(store, *directory, X509_NAME_hash_old(name));
  }
}

// The issuer search of a chain, and the search for a certificate of the chain among the roots.
int getIssuer(X509** issuer, X509_STORE_CTX* ctx, X509* cert) {
  readBeforeSearch(ctx, X509_get_issuer_name(cert));
  return X509_STORE_CTX_get1_issuer(issuer, ctx, cert);
}

STACK_OF(X509) * lookupCerts(X509_STORE_CTX* ctx, const X509_NAME* name) {
  readBeforeSearch(ctx, name);
  return X509_STORE_CTX_get1_certs(ctx, name);
}

void freeDirectory(X509_LOOKUP* lookup) {
  delete static_cast<HashedDirectory*>(X509_LOOKUP_get_method_data(lookup));
}

// Never freed: stores made with it may outlive static destruction.
X509_LOOKUP_METHOD* hashedDirectoryMethod() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("hashed certificate directory");
    if (m != nullptr && (X509_LOOKUP_meth_set_get_by_subject(m, &getBySubject) != 1 ||
                         X509_LOOKUP_meth_set_free(m, &freeDirectory) != 1)) {
      X509_LOOKUP_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

}  // namespace

BioPtr readRootFile(const std::string& path, size_t maxBytes, RootFile& found) {
  found = RootFile::unreadable;
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return nullptr;
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return nullptr;
  if (!S_ISREG(info.st_mode)) {
    found = RootFile::notRegular;
    return nullptr;
  }
  // A memory BIO counts in int.
  maxBytes = std::min<size_t>(maxBytes, INT32_MAX - 1);
  if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) > maxBytes) {
    found = RootFile::tooLarge;
    return nullptr;
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return nullptr;
  char chunk[16 * 1024];
  // One byte past the limit tells a file that grew beyond it from one that ends there.
  for (size_t total = 0;;) {
    const size_t want = std::min(sizeof chunk, maxBytes + 1 - total);
    const ssize_t n = ::read(file.fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return nullptr;
    if (n == 0) {
      found = RootFile::read;
      return bio;
    }
    total += static_cast<size_t>(n);
    if (total > maxBytes) {
      found = RootFile::tooLarge;
      return nullptr;
    }
    if (BIO_write(bio.get(), chunk, static_cast<int>(n)) != n) return nullptr;
  }
}

int addPemObjects(X509_STORE* store, BIO* bio) {
  if (bio == nullptr) return -1;
  std::unique_ptr<STACK_OF(X509_INFO), InfoFree> infos(
      PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr));
  if (!infos) return -1;
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (info->x509 != nullptr) {
      if (X509_STORE_add_cert(store, info->x509) != 1) return -1;
      ++added;
    }
    if (info->crl != nullptr) {
      if (X509_STORE_add_crl(store, info->crl) != 1) return -1;
      ++added;
    }
  }
  return added;
}

std::vector<std::string> platformCertificateDirectories() {
#ifdef __ANDROID__
  // The updatable module's store first (Android 14+), then the system image's.
  return {"/apex/com.android.conscrypt/cacerts", "/system/etc/security/cacerts"};
#else
  return {};
#endif
}

const DirectoryLookupStats* addDirectoryLookup(X509_STORE* store,
                                               const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    std::vector<std::string> names = entryNames(dir);
    if (names.empty()) continue;
    X509_LOOKUP_METHOD* method = hashedDirectoryMethod();
    X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
    if (lookup == nullptr) return nullptr;
    auto directory = std::make_unique<HashedDirectory>(dir, std::move(names));
    if (X509_LOOKUP_set_method_data(lookup, directory.get()) != 1) return nullptr;
    // Not freed by the store: the lookup owns it.
    if (directoryIndex() < 0 ||
        X509_STORE_set_ex_data(store, directoryIndex(), directory.get()) != 1) {
      X509_LOOKUP_set_method_data(lookup, nullptr);
      return nullptr;
    }
    X509_STORE_set_get_issuer(store, &getIssuer);
    X509_STORE_set_lookup_certs(store, &lookupCerts);
    return &directory.release()->stats;  // freed with the lookup, by the store
  }
  return nullptr;
}

}  // namespace TalvixId
