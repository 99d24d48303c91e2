// The replaced operator new of full_heap.h, in a file of its own, apart
// from the tests that use it.
#include "full_heap.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> full{false};

}  // namespace

void fill_heap() { full = true; }

void* operator new(std::size_t size) {
    if (!full)
        if (void* p = std::malloc(size > 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
