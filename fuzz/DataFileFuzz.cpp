// The local server's reading of its data file: whatever the file holds (damaged, cut short,
// written by something else), opening and loading it either gives records or fails with the
// store's own error, which the server reports; it never crashes or takes another exception.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/StoreFile.h"

namespace {

constexpr const char* kSuffixes[] = {"", "-wal", "-shm", "-journal"};

// A directory of its own for the file, removed when the run ends.
struct Scratch {
  Scratch() {
    char pattern[] = "/tmp/talvixid-data-file-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    dir = pattern;
    path = dir + "/store.db";
  }
  ~Scratch() {
    clear();
    rmdir(dir.c_str());
  }
  void clear() const {
    for (const char* suffix : kSuffixes) std::remove((path + suffix).c_str());
  }
  std::string dir;
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Scratch scratch;
  const std::string& path = scratch.path;
  scratch.clear();
  if (FILE* out = std::fopen(path.c_str(), "wb")) {
    if (size > 0) std::fwrite(data, 1, size, out);
    std::fclose(out);
  }
  try {
    TalvixId::local::StoreFile file(path, TalvixId::local::Clock::now());
    TalvixId::local::StoreContents contents = file.load();
    for (const TalvixId::local::AccountRecord& account : contents.accounts) {
      if (account.profile.id.size() > size) std::abort();  // read from nowhere but the file
    }
  } catch (const TalvixId::local::StoreFileError&) {
    // A file it cannot keep: refused with the cause.
  }
  return 0;
}
