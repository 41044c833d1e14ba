// Routes jansson's allocations through counters while an instance lives; allocation number
// `failAt` (0-based, counted from construction) and, if `failAll`, every later one returns NULL.
// The functions set before (the service's counting ones) come back when it ends.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdlib>
#include <unordered_set>

namespace TalvixId::testing {

class FailingAlloc {
 public:
  explicit FailingAlloc(size_t failAt, bool failAll = false) {
    state() = State{failAt, failAll, 0, 0, {}};
    json_get_alloc_funcs(&before, &beforeFree);
    json_set_alloc_funcs(&allocate, &release);
  }
  ~FailingAlloc() { json_set_alloc_funcs(before, beforeFree); }
  FailingAlloc(const FailingAlloc&) = delete;
  FailingAlloc& operator=(const FailingAlloc&) = delete;

  bool failed() const { return state().failures > 0; }
  size_t live() const { return state().live.size(); }  // allocations not yet freed

 private:
  struct State {
    size_t failAt;
    bool failAll;
    size_t count;
    size_t failures;
    std::unordered_set<void*> live;
  };
  json_malloc_t before = nullptr;
  json_free_t beforeFree = nullptr;

  static State& state() {
    static State s;
    return s;
  }
  static void* allocate(size_t size) {
    State& s = state();
    const size_t n = s.count++;
    if (n == s.failAt || (s.failAll && n > s.failAt)) {
      ++s.failures;
      return nullptr;
    }
    void* p = std::malloc(size);
    if (p != nullptr) s.live.insert(p);
    return p;
  }
  static void release(void* p) {
    state().live.erase(p);
    std::free(p);
  }
};

}  // namespace TalvixId::testing
