// Counts the heap allocations made on the calling thread while a CountAllocations is alive, and
// the bytes they still hold, through the test program's replacement of the global operator new and
// delete (failing_allocator.cpp).
#pragma once

#include <cstddef>

class CountAllocations {
 public:
  CountAllocations();
  ~CountAllocations();
  CountAllocations(const CountAllocations&) = delete;
  CountAllocations& operator=(const CountAllocations&) = delete;

  // Allocations made on this thread since the start.
  long Count() const;
  // Bytes allocated on this thread since the start and not freed yet (on any thread), minus the
  // bytes of earlier allocations freed meanwhile: the change in what the heap holds.
  long long LiveBytes() const;
};
