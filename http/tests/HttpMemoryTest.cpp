// What an oversized answer costs in resident memory: the process's peak resident size while
// the client takes one answer, less its resident size before. The answers are far larger than
// the body limit; the cost must stay within a few MiB of the limit. Linux-only (it reads
// /proc/self), and skipped under AddressSanitizer, whose allocator keeps freed memory resident.
//
// glibc's malloc raises its mmap threshold after the first large block is freed, and from then
// on keeps freed large blocks resident in its heap for reuse: the figure would then show the
// allocator's cache beside what the client holds. The test pins the threshold, so large blocks
// go back to the system when freed, as Android's allocators hand them back.
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "http/tests/HttpTestSupport.h"

#if defined(__SANITIZE_ADDRESS__)
#define TALVIX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALVIX_TEST_ASAN 1
#endif
#endif

namespace TalvixId {
namespace {

namespace tt = TalvixId::testing;
using tt::HttpTest;

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kDefaultBodyLimit = 8 * kMiB;
// libcurl's and OpenSSL's buffers, zlib's window, the fixture's pieces on the other side.
constexpr size_t kAllowance = 4 * kMiB;

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when it cannot be read.
size_t statusBytes(const std::string& field) {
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
// cannot. The two figures are read apart and the kernel's resident counts are approximate
// (each thread batches its page counts), so the new peak is only roughly the resident size:
// whether the kernel reset it at all is told once, before the threads are busy.
bool resetPeak() {
  std::ofstream clearRefs("/proc/self/clear_refs");
  clearRefs << "5";
  clearRefs.flush();
  return clearRefs.good();
}

bool canResetPeak() {
  std::vector<char> grown(16 * kMiB, 'g');  // resident now, gone after this function
  std::vector<char>().swap(grown);
  return resetPeak() && statusBytes("VmHWM") < statusBytes("VmRSS") + 8 * kMiB;
}

tt::ServerOptions tls() {
  tt::ServerOptions options;
  options.tls = true;
  return options;
}

class MemoryTest : public HttpTest {
 protected:
  MemoryTest() : HttpTest(tls()) { client->setCaBundlePem(server.caPem()); }

  // Peak growth of the resident size while the client takes `answer`.
  size_t peakGrowth(const tt::ScriptedResponse& answer, HttpResponse* out) {
    server.enqueue(answer);
    const size_t before = statusBytes("VmRSS");
    *out = client->get(server.url("/big"));
    const size_t peak = statusBytes("VmHWM");
    return peak > before ? peak - before : 0;
  }
};

TEST_F(MemoryTest, OversizedAnswersCostNoMoreThanTheLimit) {
#ifdef TALVIX_TEST_ASAN
  GTEST_SKIP() << "resident sizes say nothing under AddressSanitizer";
#endif
  ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, 256 * 1024), 1);
  if (!canResetPeak()) GTEST_SKIP() << "this kernel cannot reset the peak resident size";
  // First a full-size answer within the limit, so that the one-time costs (TLS session, the
  // allocator's arenas) are paid before anything is measured.
  tt::ScriptedResponse warmUp;
  warmUp.streamBody = tt::repeatedBytes('w', kDefaultBodyLimit - kMiB);
  warmUp.streamLength = kDefaultBodyLimit - kMiB;
  server.enqueue(warmUp);
  ASSERT_EQ(client->get(server.url("/warm-up")).statusCode, 200);

  struct Case {
    const char* name;
    std::function<std::string()> source;
    std::optional<uint64_t> length;
    bool gzip;
  };
  const Case cases[] = {
      {"64 MiB with Content-Length", tt::repeatedBytes('x', 64 * kMiB), 64 * kMiB, false},
      {"endless, chunked", tt::endlessBytes('x'), std::nullopt, false},
      {"1 GiB of zeros gzipped", tt::repeatedBytes('\0', 1024 * kMiB), std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tt::ScriptedResponse answer;
    answer.streamBody = c.source;
    answer.streamLength = c.length;
    answer.gzip = c.gzip;
    // The server's side of the answer before (still sending until it sees the client gone, then
    // freeing its buffers) is done first: it is the same process, and would show in the figure.
    ASSERT_TRUE(server.waitUntilQuiet());
    ASSERT_TRUE(resetPeak());
    HttpResponse r;
    const size_t growth = peakGrowth(answer, &r);
    EXPECT_EQ(r.statusCode, 0);
    EXPECT_EQ(r.body.capacity(), std::string().capacity());
    std::cout << c.name << ": peak resident growth " << growth / 1024 << " KiB (limit "
              << kDefaultBodyLimit / 1024 << " KiB)\n";
    EXPECT_LE(growth, kDefaultBodyLimit + kAllowance);
  }
}

}  // namespace
}  // namespace TalvixId
