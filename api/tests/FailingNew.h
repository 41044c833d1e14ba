// Makes one C++ allocation of the constructing thread fail while an instance lives: operator
// new number `failAt` (0-based, counted from construction) among those of at least `minBytes`
// throws std::bad_alloc. Other threads (a test server, say) are never touched. The replacement
// operators are in FailingNew.cpp, linked only into the binaries that use this.
#pragma once

#include <cstddef>

namespace TalvixId::testing {

class FailingNew {
 public:
  explicit FailingNew(size_t failAt, size_t minBytes = 0);
  ~FailingNew();
  FailingNew(const FailingNew&) = delete;
  FailingNew& operator=(const FailingNew&) = delete;

  bool failed() const { return failures > 0; }

  // Called by the replacement operator new: whether this allocation is the one to fail.
  static bool shouldFail(size_t size);

 private:
  size_t failAt;
  size_t minBytes;
  size_t count = 0;
  size_t failures = 0;
};

}  // namespace TalvixId::testing
