// A global allocator for the unit tests that can be told to fail: while a FailingAllocations
// object lives, every allocation through operator new of at least minimumSize bytes fails
// (std::bad_alloc, or null for the nothrow forms), on any thread. Everything else goes to malloc.
#pragma once

#include <cstddef>

class FailingAllocations {
 public:
  explicit FailingAllocations(std::size_t minimumSize);
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
  ~FailingAllocations();

  // How many allocations have failed since this object was made.
  int Failed() const;
};
