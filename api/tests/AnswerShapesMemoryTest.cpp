// What one call of each operation costs in resident memory for answers that parse into many
// values: an 8 MiB answer of tiny values would make jansson build hundreds of megabytes of
// nodes, and a long token costs its lexer up to three times its bytes. Every answer costs a call
// at most three times the answer limit and 4 MiB, whichever operation takes it and whatever its
// shape, whether it is read or refused; several maintenance checks at once (they take no lock)
// cost that each. A binary of its own, so that nothing else the process
// did shows in its peak; Linux-only and skipped under AddressSanitizer (see http_memory_test).
#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "api/ApiService.h"
#include "api/Json.h"
#include "testing/FakeHostLookups.h"
#include "testing/ResidentMemory.h"
#include "testing/TestServer.h"

namespace TalvixId {
namespace {

namespace tt = TalvixId::testing;

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kLimit = 8 * kMiB;
constexpr size_t kBound = 3 * kLimit + 4 * kMiB;
constexpr size_t kReadLimit = 2 * kLimit;
// What the envelope writer needs around an answer's text; an answer is made to fit it, since
// the transport refuses one whose envelope could not fit the limit.
constexpr size_t kRoom = kLimit - 512;

// The answer's text as an envelope carries it: each quote or backslash takes two bytes.
size_t quotedSize(const std::string& text) {
  size_t size = text.size();
  for (char c : text) size += (c == '"' || c == '\\') ? 1 : 0;
  return size;
}

using Make = std::function<std::string(size_t)>;

// `open`, then make(0), make(1), ... separated by commas, then `close`.
std::string joined(const std::string& open, const Make& make, const std::string& close,
                   size_t count) {
  std::string text = open;
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    text += make(i);
  }
  return text + close;
}

// As many items as fit the envelope's room.
size_t mostFitting(const std::string& open, const Make& make, const std::string& close) {
  size_t quoted = quotedSize(open) + quotedSize(close);
  size_t count = 0;
  while ((quoted += quotedSize(make(count)) + 1) <= kRoom) ++count;
  return count;
}

// Whether the service reads `text` within its read limit.
bool isRead(const std::string& text) {
  json::ReadBudget budget(kReadLimit);
  json::parse(text);
  return !budget.refused();
}

// About as many items as the service still reads, the answers at the edge of what reading
// costs: an item costs about the same each time, so a sample's cost sets the count, which then
// steps down until it is read (a reading costs a few hundred bytes a value: searching by halves
// would read tens of them, slow under an emulator).
size_t mostRead(const std::string& open, const Make& make, const std::string& close,
                size_t fitting) {
  if (isRead(joined(open, make, close, fitting))) return fitting;
  const size_t sample = fitting / 16 + 1;
  size_t cost = 0;
  {
    json::ReadBudget budget(SIZE_MAX);
    json::parse(joined(open, make, close, sample));
    cost = budget.peak();
  }
  size_t count = cost > kReadLimit ? sample / 2 : sample * (kReadLimit / cost);
  if (count > fitting) count = fitting;
  while (count > 0 && !isRead(joined(open, make, close, count))) count -= count / 64 + 1;
  return count;
}

struct Shape {
  std::string name;
  std::string body;
  bool atReadEdge = false;  // the most of a shape that is read: news only to a reader
};

std::vector<Shape> shapes() {
  struct Items {
    const char* name;
    std::string open;
    Make make;
    std::string close;
  };
  const auto same = [](std::string item) { return [item](size_t) { return item; }; };
  const std::string nested = std::string(2000, '[') + std::string(2000, ']');
  const std::vector<Items> all = {
      {"[{},{},...]", "[", same("{}"), "]"},
      {"[[],[],...]", "[", same("[]"), "]"},
      {"[1,1,...]", "[", same("1"), "]"},
      {"[true,...]", "[", same("true"), "]"},
      {"[\"\",\"\",...]", "[", same("\"\""), "]"},
      {"[1.5,...]", "[", same("1.5"), "]"},
      {"nesting just within the reader's depth", "[", same(nested), "]"},
      {"one wide object", "{", [](size_t i) { return "\"" + std::to_string(i) + "\":0"; }, "}"},
      {"wide objects", "[", same("{\"a\":0,\"b\":0,\"c\":0,\"d\":0,\"e\":0,\"f\":0}"), "]"},
      {"a list of addresses", "[",
       [](size_t i) { return "{\"ip\":\"" + std::to_string(i) + "\",\"thong_bao\":\"m\"}"; }, "]"},
      {"many long strings", "[", same("\"" + std::string(1000, 's') + "\""), "]"},
      {"many long members", "[", same("{\"message\":\"" + std::string(1000, 'm') + "\"}"), "]"},
      {"escaped strings", "[", same("\"\\u0001\\n\""), "]"},
  };
  std::vector<Shape> made;
  // A long token after structures: the lexer's buffer for it comes on top of their tree.
  const std::string structures = joined("[", same("{}"), "", 40000);
  const std::string word(kRoom - structures.size() - 4, 't');
  made.push_back({"structures and one long word", structures + "," + word + "]"});
  made.push_back(
      {"structures and one long number", structures + "," + std::string(word.size(), '7') + "]"});
  // The lexer's buffer doubles: a token one byte past a power of two costs it twice its bytes,
  // the text it decodes once more.
  made.push_back(
      {"a string just past half the limit", "[\"" + std::string(kLimit / 2 + 1, 's') + "\"]"});
  made.push_back({"a message just past half the limit, the body repeated",
                  "{\"message\":\"" + std::string(kLimit / 2 + 1, 'm') + "\",\"error_code\":\"" +
                      std::string(kLimit / 2 - 1024, 'c') + "\"}"});
  for (const size_t size : {kRoom - 4, kLimit / 2 + 1}) {
    const std::string n = std::to_string(size);
    made.push_back({"a top-level string of " + n, "\"" + std::string(size, 's') + "\""});
    made.push_back({"a top-level number of " + n, std::string(size, '9')});
    made.push_back({"a top-level word of " + n, std::string(size, 'w')});
    made.push_back({"a word inside an array of " + n, "[" + std::string(size, 'w') + "]"});
  }
  {
    // The longest string that is still read, from the longest that fits down, a KiB at a time.
    size_t low = kRoom - 8;
    while (!isRead("[\"" + std::string(low, 's') + "\"]")) low -= 1024;
    made.push_back(
        {"the longest string that is read", "[\"" + std::string(low, 's') + "\"]", true});
    made.push_back({"the longest message that is read",
                    "{\"message\":\"" + std::string(low - 16, 'm') + "\"}", true});
  }
  for (const Items& items : all) {
    const size_t fitting = mostFitting(items.open, items.make, items.close);
    made.push_back({items.name, joined(items.open, items.make, items.close, fitting)});
    const size_t read = mostRead(items.open, items.make, items.close, fitting);
    if (read != fitting) {
      made.push_back({std::string("the most of ") + items.name + " that is read",
                      joined(items.open, items.make, items.close, read), true});
    }
  }
  made.push_back({"nesting past the reader's depth",
                  std::string(kRoom / 2, '[') + std::string(kRoom / 2, ']')});
  made.push_back({"one long string", "[\"" + std::string(kRoom - 8, 's') + "\"]"});
  made.push_back({"a long message", "{\"message\":\"" + std::string(kRoom - 64, 'm') +
                                        "\",\"error_code\":\"" + std::string(16, 'c') + "\"}"});
  return made;
}

struct Operation {
  const char* name;
  int status;  // the one at which the operation reads the body, if it reads one
  std::function<std::string(ApiService&, const std::string& url)> call;
};

std::vector<Operation> operations() {
  JNIEnv* env = tt::fakeJniEnv();
  return {
      {"login", 400,
       [env](ApiService& s, const std::string&) { return s.login("u", "p", "ip", env, "g"); }},
      {"getUserInfo", 400, [](ApiService& s, const std::string&) { return s.getUserInfo("t"); }},
      {"logout", 400, [env](ApiService& s, const std::string&) { return s.logout("c", "r", env); }},
      {"registerUser", 400,
       [](ApiService& s, const std::string&) {
         return s.registerUser("n", "e", "p", "1", "2", "2000", "o", "pw", "pw", "phone", "c",
                               "android", "g");
       }},
      {"forgotPassword", 400,
       [](ApiService& s, const std::string&) { return s.forgotPassword("e"); }},
      {"changePassword", 400,
       [](ApiService& s, const std::string&) { return s.changePassword("t", "pw", "pw"); }},
      {"requestOtp", 400,
       [env](ApiService& s, const std::string&) { return s.requestOtp("e", env); }},
      {"requestOtpRegister", 400,
       [env](ApiService& s, const std::string&) { return s.requestOtpRegister("e", env); }},
      {"verifyOtp", 400,
       [env](ApiService& s, const std::string&) { return s.verifyOtp("e", "1", env); }},
      {"guestLogin", 400,
       [env](ApiService& s, const std::string&) { return s.guestLogin("d", "s", "ip", env); }},
      {"checkMaintenance", 200,
       [](ApiService& s, const std::string& url) { return s.checkMaintenance("1", url); }},
  };
}

// The operations that parse the answer they get; the others pass it on unread.
bool reads(const Operation& op) {
  for (const char* reader : {"login", "requestOtpRegister", "guestLogin", "checkMaintenance"}) {
    if (std::string(op.name) == reader) return true;
  }
  return false;
}

class AnswerShapesMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef TALVIX_TEST_ASAN
    GTEST_SKIP() << "resident sizes say nothing under AddressSanitizer";
#endif
    // Large blocks go back to the system when freed, as Android's allocators hand them back.
    ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, 256 * 1024), 1);
    if (!tt::canResetPeak()) GTEST_SKIP() << "this kernel cannot reset the peak resident size";
    tt::resetFakeHost();
    tt::setFakeClientSecret("secret");
  }

  // Serves `body` (streamed from the test's own copy) for the next request.
  void enqueue(const std::string& body, int status) {
    tt::ScriptedResponse answer;
    answer.status = status;
    answer.streamBody = [&body, offset = size_t{0}]() mutable {
      const std::string piece = body.substr(offset, 64 * 1024);
      offset += piece.size();
      return piece;
    };
    answer.streamLength = body.size();
    server.enqueue(answer);
  }

  tt::TestServer server;
  ApiService service{server.url("/sso/"), server.url("/api/")};
};

TEST_F(AnswerShapesMemoryTest, EveryOperationTakesEveryShapeWithinTheBound) {
  const std::vector<Shape> all = shapes();
  const std::vector<Operation> ops = operations();
  const std::string listUrl = server.url("/list");
  // The one-time costs (connection, allocator arenas, the maintenance check's last list) before
  // anything is measured.
  for (const Operation& op : ops) {
    enqueue(all.front().body, op.status);
    op.call(service, listUrl);
  }
  for (const Shape& shape : all) {
    ASSERT_LE(quotedSize(shape.body), kRoom) << shape.name;
    for (const Operation& op : ops) {
      if (shape.atReadEdge && !reads(op)) continue;
      SCOPED_TRACE(std::string(op.name) + " with " + shape.name);
      enqueue(shape.body, op.status);
      ASSERT_TRUE(server.waitUntilQuiet());
      ASSERT_TRUE(tt::resetPeak());
      const size_t before = tt::statusBytes("VmRSS");
      const std::string envelope = op.call(service, listUrl);
      const size_t peak = tt::statusBytes("VmHWM");
      const size_t growth = peak > before ? peak - before : 0;
      std::cout << op.name << " with " << shape.name << ": peak resident growth " << growth / 1024
                << " KiB (bound " << kBound / 1024 << " KiB)\n";
      EXPECT_LE(growth, kBound);
      EXPECT_LE(envelope.size(), kLimit);
    }
  }
}

TEST_F(AnswerShapesMemoryTest, ConcurrentMaintenanceChecksStayWithinTheBoundEach) {
  constexpr size_t kChecks = 8;
  const std::vector<Shape> all = shapes();
  const std::string listUrl = server.url("/list");
  enqueue(all.front().body, 200);
  service.checkMaintenance("1", listUrl);
  for (const Shape& shape : all) {
    SCOPED_TRACE(shape.name);
    // Each check its own list, so that none is answered from another's.
    std::vector<std::string> bodies;
    for (size_t i = 0; i < kChecks; ++i) bodies.push_back(shape.body + std::string(i, ' '));
    for (const std::string& body : bodies) enqueue(body, 200);
    ASSERT_TRUE(server.waitUntilQuiet());
    ASSERT_TRUE(tt::resetPeak());
    const size_t before = tt::statusBytes("VmRSS");
    std::vector<std::thread> checks;
    for (size_t i = 0; i < kChecks; ++i) {
      checks.emplace_back([&] { service.checkMaintenance("1", listUrl); });
    }
    for (std::thread& check : checks) check.join();
    const size_t peak = tt::statusBytes("VmHWM");
    const size_t growth = peak > before ? peak - before : 0;
    std::cout << kChecks << " maintenance checks with " << shape.name << ": peak resident growth "
              << growth / 1024 << " KiB (bound " << kChecks * kBound / 1024 << " KiB)\n";
    EXPECT_LE(growth, kChecks * kBound);
  }
}

}  // namespace
}  // namespace TalvixId
