// The sanitizers' allocators end the process on a request they cannot meet, where the plain
// allocator throws std::bad_alloc. The writer's handling of a failed allocation is tested with
// an absurd buffer size, so array requests of that size must fail the plain way in every build.
#include <cstdlib>
#include <new>

#include "test_support.hpp"

void* operator new[](std::size_t size) {
  if (size >= roomwell::logwriter::testing::kAbsurdAllocation) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
