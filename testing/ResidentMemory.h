// The process's resident size and its peak, from /proc/self (Linux only), for the tests that
// bound what one answer costs. The kernel's counts are approximate (each thread batches its
// page counts), so figures carry some slack.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

// AddressSanitizer's allocator keeps freed memory resident: resident sizes say nothing there.
#if defined(__SANITIZE_ADDRESS__)
#define TALVIX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALVIX_TEST_ASAN 1
#endif
#endif

namespace TalvixId::testing {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when it cannot be read.
inline size_t statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::stoul(line.substr(field.size() + 1)) * 1024;  // given in kB
    }
  }
  return 0;
}

// Starts a new peak at the current resident size (Linux 4.0 and later); false when the kernel
// cannot. The new peak is only roughly the resident size read after it.
inline bool resetPeak() {
  std::ofstream clearRefs("/proc/self/clear_refs");
  clearRefs << "5";
  clearRefs.flush();
  return clearRefs.good();
}

// Whether resetPeak works here, told while nothing else runs: a peak left 16 MiB above the
// resident size must come down.
inline bool canResetPeak() {
  std::vector<char> grown(16u << 20, 'g');
  std::vector<char>().swap(grown);
  return resetPeak() && statusBytes("VmHWM") < statusBytes("VmRSS") + (8u << 20);
}

}  // namespace TalvixId::testing
