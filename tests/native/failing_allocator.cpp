// Replaces every non-aligned form of operator new and delete of the test program (the sanitizers'
// own forms included), so that memory from one is always given back by its partner.
#include "failing_allocator.h"

#include "allocation_counter.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> failFrom{SIZE_MAX};
std::atomic<int> failures{0};

// Every block carries its size in front, so that a delete knows what it gives back (for
// CountAllocations); 16 bytes keep malloc's alignment.
constexpr std::size_t kPrefix = 16;
thread_local bool counting = false;
std::atomic<bool> anyCounting{false};
std::atomic<long> countedAllocations{0};
std::atomic<long long> liveBytes{0};
thread_local bool probing = false;
thread_local bool probeSeen = false;

void* Allocate(std::size_t size) {
  if (size >= failFrom.load(std::memory_order_relaxed)) {
    failures.fetch_add(1);
    return nullptr;
  }
  void* raw = std::malloc(size + kPrefix);
  if (raw == nullptr) return nullptr;
  *static_cast<std::size_t*>(raw) = size;
  if (probing) probeSeen = true;
  if (counting) {
    countedAllocations.fetch_add(1);
    liveBytes.fetch_add(static_cast<long long>(size));
  }
  return static_cast<char*>(raw) + kPrefix;
}

void Free(void* memory) {
  if (memory == nullptr) return;
  void* raw = static_cast<char*>(memory) - kPrefix;
  if (anyCounting.load(std::memory_order_relaxed)) {
    liveBytes.fetch_sub(static_cast<long long>(*static_cast<std::size_t*>(raw)));
  }
  std::free(raw);
}

void* AllocateOrThrow(std::size_t size) {
  void* memory = Allocate(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

FailingAllocations::FailingAllocations(std::size_t minimumSize) {
  failures.store(0);
  failFrom.store(minimumSize);
}

FailingAllocations::~FailingAllocations() { failFrom.store(SIZE_MAX); }

int FailingAllocations::Failed() const { return failures.load(); }

CountAllocations::CountAllocations() {
  countedAllocations.store(0);
  liveBytes.store(0);
  anyCounting.store(true);
  counting = true;
}

CountAllocations::~CountAllocations() {
  counting = false;
  anyCounting.store(false);
}

long CountAllocations::Count() const { return countedAllocations.load(); }

long long CountAllocations::LiveBytes() const { return liveBytes.load(); }

bool TestAllocatorInUse() {
  // Through the function's address, as a call from another file goes: in this one the compiler
  // may inline the definition below, which valgrind does not replace there.
  void* (*volatile allocate)(std::size_t) = static_cast<void* (*)(std::size_t)>(&::operator new);
  void (*volatile release)(void*) noexcept = static_cast<void (*)(void*) noexcept>(&::operator delete);
  probing = true;
  probeSeen = false;
  void* const probe = allocate(1);
  const bool seen = probeSeen;
  probing = false;
  release(probe);
  return seen;
}

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* memory) noexcept { Free(memory); }
void operator delete[](void* memory) noexcept { Free(memory); }
void operator delete(void* memory, std::size_t) noexcept { Free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { Free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { Free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { Free(memory); }
