// The UTF-16 <-> UTF-8 conversions of the bridge, without a JVM.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jni/FairMutex.h"
#include "jni/JniStrings.h"

namespace TalvixId::jni {
namespace {

std::vector<jchar> units(const std::u16string& s) { return {s.begin(), s.end()}; }

// This overload takes a std::u16string and so sits beside the JNI function of the same name. Only
// utf16ToUtf8 is under test here. For an empty string it receives a count of 0 and possibly a null
// pointer.
std::string toUtf8(const std::u16string& s) {
  const std::vector<jchar> u = units(s);
  return utf16ToUtf8(u.data(), u.size());
}

TEST(JniStringsTest, Utf16ToUtf8) {
  struct Case {
    const char* name;
    std::u16string in;
    std::string want;
  };
  // The NUL case gives its length explicitly, since a literal would otherwise end at the first
  // NUL. In the last case the first D83D has no partner and becomes EF BF BD, while the second
  // pairs with DE00 into F0 9F 98 80.
  const Case cases[] = {
      {"empty", u"", ""},
      {"ascii and NUL", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {"two bytes", u"\u00E9", "\xC3\xA9"},
      {"three bytes", u"\u1EA7\uFFFF", "\xE1\xBA\xA7\xEF\xBF\xBF"},
      {"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"highest code point", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {"lone high", std::u16string(1, char16_t(0xD83D)) + u"a",
       "\xEF\xBF\xBD"
       "a"},
      {"lone low", std::u16string(1, char16_t(0xDE00)), "\xEF\xBF\xBD"},
      {"reversed pair", std::u16string{char16_t(0xDE00), char16_t(0xD83D)},
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"two highs then low", std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
       "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toUtf8(c.in), c.want);
  }
}

TEST(JniStringsTest, Utf8ToUtf16ReplacesEachMaximalIllFormedPart) {
  struct Case {
    const char* name;
    std::string in;
    std::u16string want;
  };
  const std::u16string r(1, u'\uFFFD');
  // The number of replacements depends on how far a sequence could still have been valid. E0 must
  // be followed by A0 to BF, so E0 80 AF breaks at once and gives three. F0 9F 98 is a correct
  // start that merely ends early, so it gives one.
  const Case cases[] = {
      {"empty", "", u""},
      {"valid mix", "a\xC3\xA9\xE1\xBA\xA7\xF0\x9F\x98\x80", u"a\u00E9\u1EA7\U0001F600"},
      {"stray continuation",
       "a\x80"
       "b",
       u"a" + r + u"b"},
      {"invalid lead bytes", "\xC0\xC1\xF5\xFF", r + r + r + r},
      {"overlong three-byte", "\xE0\x80\xAF", r + r + r},
      {"encoded surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"truncated at end", "a\xF0\x9F\x98", u"a" + r},
      {"truncated before ascii",
       "\xE1\xBA"
       "b",
       r + u"b"},
      {"lead followed by lead", "\xC3\xC3\xA9", r + u"\u00E9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8ToUtf16(c.in), units(c.want));
  }
}

// Every scalar value survives UTF-16 -> UTF-8 -> UTF-16.
TEST(JniStringsTest, EveryScalarValueRoundTrips) {
  std::u16string all;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not scalar values: a lone one would come back as U+FFFD and break the
    // comparison.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp < 0x10000) {
      all += static_cast<char16_t>(cp);
    } else {
      // For U+1F600 the offset is F600. Its upper ten bits are 3D, giving D83D, and its lower ten
      // are 200, giving DE00.
      all += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      all += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  EXPECT_EQ(utf8ToUtf16(toUtf8(all)), units(all));
}

}  // namespace

// The service lock of the bridge, without a JVM either.
namespace {

// The test is for an exact number, so the caller must know how many threads will queue. If the
// count goes past it, this keeps spinning.
void waitForWaiters(FairMutex& mutex, size_t count) {
  while (mutex.waiting() != count) std::this_thread::yield();
}

TEST(FairMutex, GrantsTheLockInArrivalOrder) {
  FairMutex mutex;
  // Holding the lock first forces the threads started below to queue, so their order is set before
  // any of them can run its body.
  mutex.lock();
  std::vector<int> order;  // written only by the holder
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      std::lock_guard<FairMutex> lock(mutex);
      order.push_back(i);
    });
    waitForWaiters(mutex, static_cast<size_t>(i) + 1);  // queued before the next one starts
  }
  mutex.unlock();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// A plain mutex usually lets the releasing thread win the lock straight back.
TEST(FairMutex, AHolderThatLocksAgainQueuesBehindTheWaiters) {
  FairMutex mutex;
  mutex.lock();
  std::vector<std::string> order;
  std::thread other([&] {
    std::lock_guard<FairMutex> lock(mutex);
    order.push_back("waiter");
  });
  waitForWaiters(mutex, 1);
  mutex.unlock();
  // The other thread is known to be queued already, so this second lock has to wait until that
  // thread has had its turn.
  mutex.lock();
  order.push_back("holder");
  mutex.unlock();
  other.join();
  EXPECT_EQ(order, (std::vector<std::string>{"waiter", "holder"}));
}

TEST(FairMutex, StillOneHolderAtATime) {
  // The counters are plain integers, protected by nothing but the lock. Two holders at once could
  // push `most` to 2 or lose updates, leaving the total below 4 * 2000 = 8000.
  FairMutex mutex;
  int inside = 0;
  int most = 0;
  long total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::lock_guard<FairMutex> lock(mutex);
        most = std::max(most, ++inside);
        ++total;
        --inside;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(total, 8000);
}

// The holder signals the next one after letting go of the lock's own mutex: the next holder may
// then be done, and the lock gone, before that signal. Under the sanitizers a record freed too
// early shows here.
TEST(FairMutex, TheNextHolderMayDestroyTheLockAtOnce) {
  for (int round = 0; round < 200; ++round) {
    auto mutex = std::make_unique<FairMutex>();
    mutex->lock();
    std::thread next([&] {
      mutex->lock();
      mutex->unlock();
      mutex.reset();
    });
    waitForWaiters(*mutex, 1);
    FairMutex* const held = mutex.get();  // the thread above resets `mutex` once it holds it
    held->unlock();
    next.join();
    EXPECT_EQ(mutex, nullptr);
  }
}

}  // namespace
}  // namespace TalvixId::jni
