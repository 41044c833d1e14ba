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
#include <functional>
#include <iostream>
#include <string>

#include "http/tests/HttpTestSupport.h"
#include "testing/ResidentMemory.h"

namespace TalvixId {
namespace {

namespace tt = TalvixId::testing;
using tt::HttpTest;

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kDefaultBodyLimit = 8 * kMiB;
// libcurl's and OpenSSL's buffers, zlib's window, the fixture's pieces on the other side.
constexpr size_t kAllowance = 4 * kMiB;

class MemoryTest : public HttpTest {
 protected:
  MemoryTest() : HttpTest(tt::tlsServer()) { client->setCaBundlePem(server.caPem()); }

  // Peak growth of the resident size while the client takes `answer`.
  size_t peakGrowth(const tt::ScriptedResponse& answer, HttpResponse* out) {
    server.enqueue(answer);
    const size_t before = tt::statusBytes("VmRSS");
    *out = client->get(server.url("/big"));
    const size_t peak = tt::statusBytes("VmHWM");
    return peak > before ? peak - before : 0;
  }
};

TEST_F(MemoryTest, OversizedAnswersCostNoMoreThanTheLimit) {
#ifdef TALVIX_TEST_ASAN
  GTEST_SKIP() << "resident sizes say nothing under AddressSanitizer";
#endif
  ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, 256 * 1024), 1);
  if (!tt::canResetPeak()) GTEST_SKIP() << "this kernel cannot reset the peak resident size";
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
    ASSERT_TRUE(tt::resetPeak());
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
