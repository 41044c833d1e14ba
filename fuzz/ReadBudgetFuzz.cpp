// The read budget against jansson's real allocations: a tracker between jansson and the budget's
// own allocation functions records every block (its address and the size the allocator gave
// it), and the budget's count must be the tracker's at every point, its peak the tracker's peak
// and never below what jansson asked for. A reading within a budget is refused exactly when the
// tracker saw the live bytes go past it; a refused reading returns no tree and leaves nothing
// behind; any other gives what jansson's own reader of the whole text gives. The first byte
// sets the budget as a share of what reading the rest costs; the rest is the text.
#include <jansson.h>
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "api/Json.h"

namespace {

namespace json = TalvixId::json;

void require(bool condition) {
  if (!condition) std::abort();
}

struct Tracker {
  json_malloc_t next = nullptr;  // the budget's functions
  json_free_t nextFree = nullptr;
  std::unordered_map<void*, size_t> blocks;
  size_t live = 0;
  size_t peak = 0;
  size_t asked = 0;  // what jansson asked for, live
  size_t askedPeak = 0;
  std::unordered_map<void*, size_t> askedBlocks;
  const json::ReadBudget* budget = nullptr;  // whose count must agree at every step

  void start(const json::ReadBudget* watched) {
    require(blocks.empty() && live == 0 && asked == 0);
    peak = 0;
    askedPeak = 0;
    budget = watched;
  }
  void check() const {
    if (budget != nullptr) require(budget->live() == live && budget->peak() == peak);
  }
};

Tracker& tracker() {
  static Tracker* instance = new Tracker;
  return *instance;
}

// Only the blocks of a reading are recorded: the reference tree is jansson's alone.
void* trackedMalloc(size_t size) {
  Tracker& t = tracker();
  void* block = t.next(size);
  if (block != nullptr && t.budget != nullptr) {
    const size_t real = malloc_usable_size(block);
    t.blocks.emplace(block, real);
    t.askedBlocks.emplace(block, size);
    t.live += real;
    t.asked += size;
    if (t.live > t.peak) t.peak = t.live;
    if (t.asked > t.askedPeak) t.askedPeak = t.asked;
  }
  t.check();
  return block;
}

void trackedFree(void* block) {
  Tracker& t = tracker();
  const auto found = t.blocks.find(block);
  if (found != t.blocks.end()) {
    t.live -= found->second;
    t.asked -= t.askedBlocks.at(block);
    t.blocks.erase(found);
    t.askedBlocks.erase(block);
  } else {
    require(block == nullptr || t.budget == nullptr);  // a reading frees only its own blocks
  }
  t.nextFree(block);
  t.check();
}

void installTracker() {
  json::ReadBudget::install();
  Tracker& t = tracker();
  json_get_alloc_funcs(&t.next, &t.nextFree);
  json_set_alloc_funcs(&trackedMalloc, &trackedFree);
}

struct Reading {
  bool parsed = false;
  bool refused = false;
  std::string error;
};

Reading readWithin(const std::string& text, size_t limit, const json_t* reference) {
  Reading reading;
  json::ReadBudget budget(limit);
  tracker().start(&budget);
  json::Ref root = json::parse(text, &reading.error);
  reading.parsed = root != nullptr;
  if (reading.parsed) require(json_equal(root.get(), reference));
  reading.refused = budget.refused();
  require(budget.peak() >= tracker().askedPeak);
  // Refused exactly when the live bytes went past the limit, and then with no tree.
  require(reading.refused == (tracker().peak > limit));
  if (reading.refused) {
    require(!reading.parsed && reading.error.empty() && budget.refusedAt() > limit);
    require(budget.live() == 0 && tracker().live == 0);
  }
  root.reset();  // freed within the budget: counted to zero
  require(budget.live() == 0);
  tracker().budget = nullptr;
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = (installTracker(), true);
  (void)installed;
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  // jansson's own reader of the whole text, as a reference.
  json_error_t error{};
  json_t* reference = json_loads(text.c_str(), 0, &error);

  const Reading whole = readWithin(text, SIZE_MAX, reference);
  require(!whole.refused && whole.parsed == (reference != nullptr));
  if (!whole.parsed) require(whole.error == error.text);
  const size_t cost = tracker().peak;

  // A share of that cost, up to a little more than all of it.
  const size_t limit = cost / 128 * data[0] + data[0];
  const Reading within = readWithin(text, limit, reference);
  if (!within.refused) require(within.parsed == whole.parsed && within.error == whole.error);
  json_decref(reference);
  return 0;
}
