// Replaces a test program's global operator new and delete: every form of
// new takes its block from replacedNewAllocate, which the program defines
// (a null block is refused: std::bad_alloc where the form throws), and every
// form of delete gives it back with free. The nothrow forms are replaced too
// (a sanitizer's own nothrow new would otherwise meet this delete). The
// definitions replace the library's, so one source file of the program
// includes this, and no other.
#pragma once

#include <cstdlib>
#include <new>

// The program's allocator: a block of `size` bytes (at least one) from
// malloc, or null to refuse it.
void* replacedNewAllocate(std::size_t size) noexcept;

namespace replaced_new {
inline void* allocateOrThrow(std::size_t size)
{
    if (void* p = replacedNewAllocate(size)) return p;
    throw std::bad_alloc();
}
}  // namespace replaced_new

void* operator new(std::size_t size) { return replaced_new::allocateOrThrow(size); }
void* operator new[](std::size_t size) { return replaced_new::allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return replacedNewAllocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return replacedNewAllocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
