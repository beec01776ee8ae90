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

// Whether this program's operator new is the one above. Under valgrind it is not (valgrind puts
// its own in place of every replacement): nothing can be made to fail, and nothing is counted.
bool TestAllocatorInUse();
constexpr const char* kNotTheTestAllocator = "operator new is not the test program's here (valgrind?)";
