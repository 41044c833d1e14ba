// What one call costs in resident memory at the answer limit (8 MiB): the peak resident size
// while the service takes one answer and writes its envelope, less the resident size before,
// for the bytes that grow most in an envelope (control characters, six bytes each), for quotes
// (two) and for plain text. Whatever the bytes, the call holds the body, jansson's check of it
// and the envelope at most: three times the limit, and the envelope itself never more than the
// limit. A binary of its own, so that nothing else the process did shows in its peak; Linux-only
// and skipped under AddressSanitizer (see http_memory_test).
#include <gtest/gtest.h>
#include <malloc.h>

#include <iostream>
#include <string>

#include "api/ApiService.h"
#include "testing/FakeHostLookups.h"
#include "testing/ResidentMemory.h"
#include "testing/TestServer.h"

namespace TalvixId {
namespace {

namespace tt = TalvixId::testing;

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kLimit = 8 * kMiB;
// The largest body whose envelope fits, per envelope byte of each body byte.
constexpr size_t largestFitting(size_t perByte) { return (kLimit - 256 - 4) / perByte; }
// libcurl's and OpenSSL's buffers, the fixture's pieces on the other side, allocator slack.
constexpr size_t kAllowance = 4 * kMiB;
constexpr size_t kBound = 3 * kLimit + kAllowance;

TEST(AnswerMemoryTest, OneCallAtTheLimitHoldsAtMostThreeTimesIt) {
#ifdef TALVIX_TEST_ASAN
  GTEST_SKIP() << "resident sizes say nothing under AddressSanitizer";
#endif
  // Large blocks go back to the system when freed, as Android's allocators hand them back.
  ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, 256 * 1024), 1);
  if (!tt::canResetPeak()) GTEST_SKIP() << "this kernel cannot reset the peak resident size";
  tt::resetFakeHost();
  tt::TestServer server;
  ApiService service(server.url("/sso/"), server.url("/api/"));
  // The one-time costs (connection, allocator arenas) before anything is measured.
  tt::ScriptedResponse warmUp;
  warmUp.body = std::string(kLimit / 2, 'w');
  server.enqueue(warmUp);
  service.getUserInfo("t");

  struct Case {
    const char* name;
    char byte;
    size_t size;
    bool fits;
  };
  const Case cases[] = {
      {"8 MiB of control characters", '\x01', kLimit, false},
      {"8 MiB of quotes", '"', kLimit, false},
      {"8 MiB of plain text", 'a', kLimit, false},
      {"the most control characters that fit", '\x01', largestFitting(6), true},
      {"the most quotes that fit", '"', largestFitting(2), true},
      {"the most plain text that fits", 'a', largestFitting(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tt::ScriptedResponse answer;
    answer.streamBody = tt::repeatedBytes(c.byte, c.size);
    answer.streamLength = c.size;
    server.enqueue(answer);
    ASSERT_TRUE(server.waitUntilQuiet());
    ASSERT_TRUE(tt::resetPeak());
    const size_t before = tt::statusBytes("VmRSS");
    const std::string envelope = service.getUserInfo("t");
    const size_t peak = tt::statusBytes("VmHWM");
    const size_t growth = peak > before ? peak - before : 0;
    std::cout << c.name << ": envelope " << envelope.size() << " bytes, peak resident growth "
              << growth / 1024 << " KiB (bound " << kBound / 1024 << " KiB)\n";
    EXPECT_LE(envelope.size(), kLimit);
    EXPECT_EQ(envelope.size() > kLimit / 2, c.fits);
    EXPECT_LE(growth, kBound);
  }
}

}  // namespace
}  // namespace TalvixId
