/*
 * Replaces the global operator new and delete with versions that store each block's size in front
 * of it. While a CountAllocations lives, its thread's allocations are added to shared counters and
 * frees on any thread are subtracted. Those counters exist once, so use one CountAllocations at a
 * time.
 */
#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Every block carries its size in front, so a delete knows what it gives back.
constexpr std::size_t kPrefix = 16;

thread_local bool counting = false;
std::atomic<long> allocations{0};
std::atomic<long long> liveBytes{0};
std::atomic<bool> anyCounting{false};

void* Allocate(std::size_t size) {
  // The 16 bytes in front leave the caller's pointer as aligned as malloc's result, up to 16.
  void* raw = std::malloc(size + kPrefix);
  if (raw == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(raw) = size;
  if (counting) {
    allocations.fetch_add(1);
    liveBytes.fetch_add(static_cast<long long>(size));
  }
  return static_cast<char*>(raw) + kPrefix;
}

void Free(void* pointer) {
  if (pointer == nullptr) return;
  void* raw = static_cast<char*>(pointer) - kPrefix;
  // Older blocks are subtracted too: allocating 100 bytes and freeing an older block of 140 gives
  // -40.
  if (anyCounting.load()) liveBytes.fetch_sub(static_cast<long long>(*static_cast<std::size_t*>(raw)));
  std::free(raw);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* pointer) noexcept { Free(pointer); }
void operator delete[](void* pointer) noexcept { Free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { Free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { Free(pointer); }

CountAllocations::CountAllocations() {
  // Both counters are cleared before the flags are set, so this thread's counting starts from
  // zero.
  allocations.store(0);
  liveBytes.store(0);
  anyCounting.store(true);
  counting = true;
}

CountAllocations::~CountAllocations() {
  counting = false;
  anyCounting.store(false);
}

long CountAllocations::Count() const { return allocations.load(); }

long long CountAllocations::LiveBytes() const { return liveBytes.load(); }
