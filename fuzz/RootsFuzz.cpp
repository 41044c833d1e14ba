// Root and CA files as the library reads them: a file is read whole up to its cap, or refused by
// its size, and its PEM text adds every certificate and revocation list it holds or, when it is
// broken, nothing; a store that took them still looks them up by subject. The first byte picks
// the cap (in 64-byte steps), the rest is the file.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/PlatformRoots.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

struct StoreFree {
  void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};

// One file in memory for the whole run, rewritten for each input.
int scratchFile() {
  static const int fd = memfd_create("roots_fuzz", MFD_CLOEXEC);
  require(fd >= 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace TalvixId;
  if (size < 1) return 0;
  const size_t cap = static_cast<size_t>(data[0]) * 64;
  const char* text = reinterpret_cast<const char*>(data) + 1;
  const size_t length = size - 1;

  const int fd = scratchFile();
  require(ftruncate(fd, 0) == 0);
  require(pwrite(fd, text, length, 0) == static_cast<ssize_t>(length));
  RootFile found = RootFile::unreadable;
  BioPtr bio = readRootFile("/proc/self/fd/" + std::to_string(fd), cap, found);
  require((length > cap) == (found == RootFile::tooLarge));
  if (found == RootFile::tooLarge) {
    require(!bio);
    return 0;
  }
  require(found == RootFile::read && bio);
  char* read = nullptr;
  const long readLength = BIO_get_mem_data(bio.get(), &read);
  require(static_cast<size_t>(readLength) == length &&
          (length == 0 || std::string(read, length) == std::string(text, length)));

  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  require(store != nullptr);
  const int added = addPemObjects(store.get(), bio.get());
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  const int held = sk_X509_OBJECT_num(objects);
  // Duplicates are held once; a broken text adds nothing.
  require(added == -1 ? held == 0 : held <= added);
  for (int i = 0; i < held; ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert == nullptr) continue;
    require(X509_OBJECT_retrieve_by_subject(objects, X509_LU_X509, X509_get_subject_name(cert)) !=
            nullptr);
  }
  ERR_clear_error();
  return 0;
}
