#include "api/tests/FailingNew.h"

#include <cstdlib>
#include <new>

namespace TalvixId::testing {
namespace {
thread_local FailingNew* gArmed = nullptr;
}  // namespace

FailingNew::FailingNew(size_t failAt, size_t minBytes) : failAt(failAt), minBytes(minBytes) {
  gArmed = this;
}

FailingNew::~FailingNew() { gArmed = nullptr; }

bool FailingNew::shouldFail(size_t size) {
  FailingNew* armed = gArmed;
  if (armed == nullptr || size < armed->minBytes) return false;
  if (armed->count++ != armed->failAt) return false;
  ++armed->failures;
  return true;
}

}  // namespace TalvixId::testing

// The replaceable forms that the library and the standard library use here; delete is replaced
// with them, so that every block is freed by the allocator that made it (sanitizers check).
void* operator new(std::size_t size) {
  if (TalvixId::testing::FailingNew::shouldFail(size)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (TalvixId::testing::FailingNew::shouldFail(size)) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
