// Test programs that load and unload the library many times tell ThreadSanitizer what the
// dynamic loader guarantees but does not show it: a dlclose and the next dlopen run one after the
// other, under the loader's own lock. That lock lives in the loader, which is not instrumented, so
// without this the library's unload on one thread (its fini, on the thread that drops the
// handshake's hold) and the next load's worker on another would look like a race on the static
// memory of the two loads, which the loader maps at the same address. The same order is given here
// with a lock the sanitizer sees, taken around every dlopen and dlclose of the program, the one the
// library itself calls for its hold included (the program's definitions come before the C
// library's). Nothing else is ordered by it: a worker of one load still running while that same
// load is destroyed is reported as before.
#if !defined(_WIN32)

#include <dlfcn.h>

#include <mutex>

namespace {

// Recursive: a library's constructor, run inside dlopen, may itself load another.
std::recursive_mutex& LoaderOrder() {
  static auto* order = new std::recursive_mutex;  // never destroyed: unloads run at exit too
  return *order;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" void* dlopen(const char* file, int mode) {
  static const auto next = Next<void* (*)(const char*, int)>("dlopen");
  std::lock_guard<std::recursive_mutex> lock(LoaderOrder());
  return next(file, mode);
}

extern "C" int dlclose(void* handle) {
  static const auto next = Next<int (*)(void*)>("dlclose");
  std::lock_guard<std::recursive_mutex> lock(LoaderOrder());
  return next(handle);
}

#endif
