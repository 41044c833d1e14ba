#include "http/PlatformRoots.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace TalvixId {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The directory's entry names, or none when it cannot be opened or read to its end: readdir
// answers null both at the end and on a failure (EOVERFLOW on 32-bit glibc without large-file
// support), and only errno tells them apart. Half a trust store is not offered.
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
  std::sort(names.begin(), names.end());  // readdir order is arbitrary; keep bundles stable
  return names;
}

bool isRegularFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// "" for anything that is not a readable regular file: one bad entry must not cost the others.
std::string readFile(const std::string& path) {
  if (!isRegularFile(path)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  try {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {  // libstdc++ throws from a failed read
    return {};
  }
}

}  // namespace

std::string joinPemDirectory(const std::string& dir) {
  std::string bundle;
  for (const std::string& name : entryNames(dir)) {
    std::string pem = readFile(dir + "/" + name);
    if (pem.empty()) continue;
    bundle += pem;
    // PEM blocks must start on their own line; a file without a final newline would glue its
    // END line to the next BEGIN line.
    if (bundle.back() != '\n') bundle += '\n';
  }
  return bundle;
}

std::string platformRootCertificates() {
#ifdef __ANDROID__
  // The updatable module's store first (Android 14+), then the system image's.
  for (const char* dir : {"/apex/com.android.conscrypt/cacerts", "/system/etc/security/cacerts"}) {
    std::string bundle = joinPemDirectory(dir);
    if (!bundle.empty()) return bundle;
  }
#endif
  return {};
}

}  // namespace TalvixId
