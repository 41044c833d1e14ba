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

const std::string& scratch() {
  static const std::string path = [] {
    char dir[] = "/tmp/talvixid-data-file-fuzz-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    return std::string(dir) + "/store.db";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratch();
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::remove((path + suffix).c_str());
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
