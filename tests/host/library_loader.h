// Loads the bridge library at run time the way a host application does, through the loader of
// the project's tools (tools/bridge_library.h): LoadLibraryW and GetProcAddress by plain export
// name on Windows, dlopen and dlsym elsewhere.
//
// The library's path comes from WSB_LIBRARY (a path in the platform's own form), else the
// library's file name next to the running executable.
#pragma once

#include <string>
#include <utility>

#include "bridge_library.h"

#if !defined(_WIN32)
#include <cstdlib>
#endif

namespace wsb_test {

// The seven exports, with the signatures of the public header.
using BridgeApi = wsbcat::BridgeFunctions;
using LibraryPath = wsbcat::NativePath;

inline LibraryPath DefaultLibraryPath() {
#if defined(_WIN32)
  wchar_t value[32768];
  const DWORD length = GetEnvironmentVariableW(L"WSB_LIBRARY", value, 32768);
  if (length > 0 && length < 32768) return LibraryPath(value, length);
#else
  if (const char* value = std::getenv("WSB_LIBRARY"); value != nullptr && *value != '\0') return value;
#endif
  return wsbcat::LibraryNextToExecutable();
}

inline std::string Narrow(const LibraryPath& path) {
#if defined(_WIN32)
  int size = WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string text(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, &text[0], size, nullptr, nullptr);
  return text;
#else
  return path;
#endif
}

// The host's strings: an ASCII text as UTF-16, and a UTF-16 text as the exports take it.
inline std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }
inline const WsChar16* W(const std::u16string& text) { return reinterpret_cast<const WsChar16*>(text.c_str()); }

// One load of the library. Load and Unload may be called any number of times, in turn.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(LibraryPath path = DefaultLibraryPath()) : path_(std::move(path)) {}
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  // Loads the library and resolves every export; false with a reason in *error otherwise.
  bool Load(std::string* error) {
    if (library_.IsLoaded()) return true;
    if (library_.Load(path_, error)) return true;
    *error = Narrow(path_) + ": " + *error;
    return false;
  }

  // FreeLibrary / dlclose. The function pointers are cleared first: nothing may call them after.
  void Unload() { library_.Unload(); }

  bool IsLoaded() const { return library_.IsLoaded(); }
  const BridgeApi& Api() const { return library_.Functions(); }
  const LibraryPath& Path() const { return path_; }

  // Whether the process still has the library mapped (after Unload: whether it really went).
  bool StillMapped() const {
#if defined(_WIN32)
    return GetModuleHandleW(path_.c_str()) != nullptr;
#else
    void* handle = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
#endif
  }

 private:
  LibraryPath path_;
  wsbcat::BridgeLibrary library_;
};

}  // namespace wsb_test
