#include "http/SharedTls.h"

#include <android/log.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "http/PlatformRoots.h"
#include "http/TlsProfile.h"

#define TALVIX_LOG(priority, ...) __android_log_print(priority, "Talvix-HttpClient", __VA_ARGS__)

namespace TalvixId {
namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// A store verifies as libcurl's own would: it sets these on the store it fills itself.
StorePtr newStore() {
  StorePtr store(X509_STORE_new());
  if (store)
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// The same rules as libcurl's loading of a PEM blob or file: every certificate and revocation
// list of the text, and no store at all when one of them is refused or there is none.
StorePtr storeFromBio(BIO* bio) {
  StorePtr store = newStore();
  if (!store || addPemObjects(store.get(), bio) <= 0) return nullptr;
  return store;
}

StorePtr storeFromPem(const std::string& pem) {
  if (pem.empty() || pem.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return storeFromBio(bio.get());
}

// A CA file that is no regular file, or too large for one, fails at once, with a line that says
// why.
StorePtr storeFromFile(const std::string& path) {
  RootFile found = RootFile::read;
  BioPtr bio = readRootFile(path, kMaxCaFileBytes, found);
  if (found == RootFile::notRegular) {
    TALVIX_LOG(ANDROID_LOG_ERROR, "CA file is not a regular file: %s", path.c_str());
  } else if (found == RootFile::tooLarge) {
    TALVIX_LOG(ANDROID_LOG_ERROR, "CA file exceeds the limit of %zu bytes: %s", kMaxCaFileBytes,
               path.c_str());
  }
  return storeFromBio(bio.get());
}

// Installs `store` (shared, reference-counted) as the store that verifies a connection's peer.
// Not as the context's own certificate store: libcurl fills that one when the first bytes
// arrive, setting flags on it from every connection's thread at once, and keeps it per handle
// for the handle's next connections, which then verified against roots since replaced. The
// shared store is thus never touched by libcurl once published; the flags libcurl would set are
// its own, and only a directory lookup adds to it, under OpenSSL's lock of the store.
CURLcode installStore(void* sslContext, X509_STORE* store) {
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;  // what libcurl reports for bad roots
  if (SSL_CTX_set1_verify_cert_store(static_cast<SSL_CTX*>(sslContext), store) != 1)
    return CURLE_OUT_OF_MEMORY;
  return CURLE_OK;
}

}  // namespace

// Roots parsed once and shared by every connection that uses them. A source that yields no
// store fails each connection as libcurl would (code 77) and is tried again on the next one.
class RootStore {
 public:
  virtual ~RootStore() = default;
  virtual CURLcode install(void* sslContext) = 0;
};

namespace {

// libcurl hands every new connection to a host the one TLS session it keeps for that host, the
// very same OpenSSL object. A TLS 1.3 handshake writes into the session it resumes, so
// connections that resume it at the same time spoil each other's keys, and the server answers
// some of them with a full handshake (a burst of 16 after one request: 4 to 6 of them). Each
// connection resumes its own copy instead, taken before its first message.
void resumeOwnCopy(const SSL* connection, int where, int /*ret*/) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  SSL* ssl = const_cast<SSL*>(connection);
  if (SSL_is_server(ssl)) return;
  SSL_SESSION* shared = SSL_get_session(ssl);
  if (shared == nullptr || !SSL_SESSION_is_resumable(shared)) return;
  SSL_SESSION* own = SSL_SESSION_dup(shared);
  if (own == nullptr) return;  // out of memory: the shared one still resumes, mostly
  SSL_set_session(ssl, own);
  SSL_SESSION_free(own);  // the connection holds its own reference
}

// Given to libcurl for every transfer; runs once per new connection, before its handshake.
// `roots` is null when libcurl's own default store (or no verification) applies.
CURLcode onSslContext(CURL*, void* sslContext, void* roots) {
  auto* context = static_cast<SSL_CTX*>(sslContext);
  if (!tls::pinClientProfile(context)) {
    ERR_clear_error();
    TALVIX_LOG(ANDROID_LOG_ERROR, "OpenSSL refused the library's TLS settings");
    return CURLE_SSL_CIPHER;
  }
  // libcurl writes every connection's secrets to the file SSLKEYLOGFILE names; in an app that
  // would hand passwords and tokens to whoever set the variable or can read the file.
  SSL_CTX_set_keylog_callback(context, nullptr);
  SSL_CTX_set_info_callback(context, &resumeOwnCopy);
  if (roots == nullptr) return CURLE_OK;
  try {
    return static_cast<RootStore*>(roots)->install(sslContext);
  } catch (const std::bad_alloc&) {
    return CURLE_OUT_OF_MEMORY;
  }
}

}  // namespace

namespace {

class PemRoots : public RootStore {
 public:
  explicit PemRoots(std::string pem) : pem(std::move(pem)) {}
  CURLcode install(void* sslContext) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!store) store = storeFromPem(pem);
    return installStore(sslContext, store.get());
  }

 private:
  std::mutex mutex;
  const std::string pem;
  StorePtr store;
};

// Read again when the file changes (a new name, size or time), checked once per connection.
class FileRoots : public RootStore {
 public:
  explicit FileRoots(std::string path) : path(std::move(path)) {}
  CURLcode install(void* sslContext) override {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return installStore(sslContext, nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    if (!store || info.st_ino != inode || info.st_size != size || info.st_mtime != modified) {
      store = storeFromFile(path);
      inode = info.st_ino;
      size = info.st_size;
      modified = info.st_mtime;
    }
    return installStore(sslContext, store.get());
  }

 private:
  std::mutex mutex;
  const std::string path;
  StorePtr store;
  ino_t inode = 0;
  off_t size = 0;
  time_t modified = 0;
};

// One store per distinct source in the process, alive while a client uses it.
template <typename Roots>
std::shared_ptr<RootStore> sharedRoots(const std::string& key) {
  static std::mutex* mutex = new std::mutex;  // never destroyed: clients may outlive statics
  static auto* known = new std::map<std::string, std::weak_ptr<RootStore>>;
  std::lock_guard<std::mutex> lock(*mutex);
  for (auto it = known->begin(); it != known->end();) {
    it = it->second.expired() ? known->erase(it) : std::next(it);
  }
  std::weak_ptr<RootStore>& slot = (*known)[key];
  std::shared_ptr<RootStore> roots = slot.lock();
  if (!roots) {
    roots = std::make_shared<Roots>(key);
    slot = roots;
  }
  return roots;
}

// The platform's directories, looked up as each connection's chain needs them: the first
// connection that needs them lists the directory (reading no file), and each root that a chain
// needs is read once for the process. Not while the library loads, and not at all by an app that
// brings its own roots. No directory to list fails every connection as before (code 77).
class PlatformRootStore : public RootStore {
 public:
  explicit PlatformRootStore(std::vector<std::string> dirs) : dirs(std::move(dirs)) {}
  CURLcode install(void* sslContext) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!made) {
      made = true;
      StorePtr fresh = newStore();
      if (fresh) stats = addDirectoryLookup(fresh.get(), dirs);
      if (stats != nullptr) store = std::move(fresh);
    }
    return installStore(sslContext, store.get());
  }
  size_t filesRead() {
    std::lock_guard<std::mutex> lock(mutex);
    return stats != nullptr ? stats->filesRead.load() : 0;
  }

 private:
  std::mutex mutex;
  const std::vector<std::string> dirs;
  bool made = false;
  StorePtr store;
  const DirectoryLookupStats* stats = nullptr;  // owned by the store
};

struct PlatformChoice {
  std::mutex mutex;
  std::shared_ptr<PlatformRootStore> roots;
};

// Roots from `dirs`, or from the platform's directories when none are given; null when the
// platform has none either.
std::shared_ptr<PlatformRootStore> newPlatformRoots(std::vector<std::string> dirs) {
  if (dirs.empty()) dirs = platformCertificateDirectories();
  return dirs.empty() ? nullptr : std::make_shared<PlatformRootStore>(std::move(dirs));
}

// Never destroyed: clients may outlive statics.
PlatformChoice& platformChoice() {
  static auto* choice = new PlatformChoice{{}, newPlatformRoots({})};
  return *choice;
}

// The platform's roots where libcurl does not find them itself (Android); elsewhere none of our
// own, and libcurl's default store (the system's) applies.
std::shared_ptr<RootStore> platformRoots() {
  PlatformChoice& choice = platformChoice();
  std::lock_guard<std::mutex> lock(choice.mutex);
  return choice.roots;
}

}  // namespace

class SharedTls::Share {
 public:
  Share() : share(curl_share_init()) {
    // Without a share every handle keeps its own caches, as before; nothing else depends on it.
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Runs after every handle that joined it is gone: each holds it.
  ~Share() {
    if (share != nullptr) curl_share_cleanup(share);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  void join(CURL* handle) const {
    if (share != nullptr) curl_easy_setopt(handle, CURLOPT_SHARE, share);
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks[data].unlock();
  }

  std::mutex locks[CURL_LOCK_DATA_LAST];  // before the share, which uses them to its end
  CURLSH* const share;
};

struct SharedTls::Trust {
  const std::shared_ptr<Share> share;
  const std::shared_ptr<RootStore> roots;  // null: libcurl's default store (desktop platforms)
  const uint64_t generation;
};

SharedTls::SharedTls() { publish(platformRoots(), false); }

SharedTls::~SharedTls() = default;

void SharedTls::publish(std::shared_ptr<RootStore> roots, bool keepRoots) {
  // The share is made outside the lock, and the trust replaced is let go outside it (by the
  // last handle that holds it, or here).
  auto share = std::make_shared<Share>();
  std::shared_ptr<const Trust> replaced;
  std::lock_guard<std::mutex> lock(mutex);
  if (keepRoots && trust != nullptr) roots = trust->roots;  // read here: no change is lost
  const uint64_t next = generation.load(std::memory_order_relaxed) + 1;
  replaced = std::exchange(
      trust, std::make_shared<const Trust>(Trust{std::move(share), std::move(roots), next}));
  generation.store(next, std::memory_order_release);
}

void SharedTls::renewShare() { publish(nullptr, true); }

std::shared_ptr<const SharedTls::Trust> SharedTls::current() const {
  std::lock_guard<std::mutex> lock(mutex);
  return trust;
}

bool SharedTls::isCurrent(const std::shared_ptr<const Trust>& held) const {
  return held != nullptr && held->generation == generation.load(std::memory_order_acquire);
}

void SharedTls::usePlatformDirectories(std::vector<std::string> dirs) {
  std::shared_ptr<PlatformRootStore> roots = newPlatformRoots(std::move(dirs));
  PlatformChoice& choice = platformChoice();
  std::lock_guard<std::mutex> lock(choice.mutex);
  choice.roots = std::move(roots);
}

size_t SharedTls::platformFilesRead() {
  PlatformChoice& choice = platformChoice();
  std::shared_ptr<PlatformRootStore> roots;
  {
    std::lock_guard<std::mutex> lock(choice.mutex);
    roots = choice.roots;
  }
  return roots ? roots->filesRead() : 0;
}

void SharedTls::useFile(const std::string& path) {
  publish(path.empty() ? platformRoots() : sharedRoots<FileRoots>(path), false);
}

void SharedTls::usePem(const std::string& pem) {
  publish(pem.empty() ? platformRoots() : sharedRoots<PemRoots>(pem), false);
}

void SharedTls::apply(CURL* handle, bool verifyPeer, const Trust& trust) {
  trust.share->join(handle);
  // Without roots of our own: libcurl's default store, as a reset handle has it. The store is
  // the trust's, which the handle holds for as long as these options stay set.
  RootStore* own = verifyPeer ? trust.roots.get() : nullptr;
  if (own != nullptr) {
    // The store replaces every default, so libcurl is told to load none itself.
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, own);
}

}  // namespace TalvixId
