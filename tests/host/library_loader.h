// Loads the bridge library at run time the way a host application does: LoadLibraryW and
// GetProcAddress by plain export name on Windows, dlopen and dlsym elsewhere. Nothing links the
// library's import library; the header is included only for its types and signatures.
//
// The library's path comes from WSB_LIBRARY (a path in the platform's own form), else the
// library's file name next to the running executable.
#pragma once

#include "orvanel_wsbridge32.h"

#include <string>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace wsb_test {

// The seven exports, with the signatures of the public header.
struct BridgeApi {
  decltype(&::WsConnect) WsConnect = nullptr;
  decltype(&::WsDisconnect) WsDisconnect = nullptr;
  decltype(&::WsGetStatus) WsGetStatus = nullptr;
  decltype(&::WsHasMessages) WsHasMessages = nullptr;
  decltype(&::WsReadMessage) WsReadMessage = nullptr;
  decltype(&::WsSendMessage) WsSendMessage = nullptr;
  decltype(&::WsGetLastError) WsGetLastError = nullptr;
};

#if defined(_WIN32)

using LibraryPath = std::wstring;

inline LibraryPath DefaultLibraryPath() {
  wchar_t value[32768];
  DWORD length = GetEnvironmentVariableW(L"WSB_LIBRARY", value, 32768);
  if (length > 0 && length < 32768) return LibraryPath(value, length);
  wchar_t exe[32768];
  length = GetModuleFileNameW(nullptr, exe, 32768);
  LibraryPath path(exe, length);
  std::size_t slash = path.find_last_of(L"\\/");
  path = slash == LibraryPath::npos ? LibraryPath() : path.substr(0, slash + 1);
  return path + L"Orvanel_WsBridge32.dll";
}

inline std::string Narrow(const LibraryPath& path) {
  int size = WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string text(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, &text[0], size, nullptr, nullptr);
  return text;
}

#else

using LibraryPath = std::string;

inline LibraryPath DefaultLibraryPath() {
  if (const char* value = std::getenv("WSB_LIBRARY"); value != nullptr && *value != '\0') return value;
  char exe[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  LibraryPath path(exe, length > 0 ? static_cast<std::size_t>(length) : 0);
  std::size_t slash = path.find_last_of('/');
  path = slash == LibraryPath::npos ? LibraryPath("./") : path.substr(0, slash + 1);
  return path + "libOrvanel_WsBridge32.so";
}

inline std::string Narrow(const LibraryPath& path) { return path; }

#endif

// One load of the library. Load and Unload may be called any number of times, in turn.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(LibraryPath path = DefaultLibraryPath()) : path_(std::move(path)) {}
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  ~LoadedLibrary() { Unload(); }

  // Loads the library and resolves every export; false with a reason in *error otherwise.
  bool Load(std::string* error) {
    if (module_ != nullptr) return true;
#if defined(_WIN32)
    module_ = LoadLibraryW(path_.c_str());
    if (module_ == nullptr) {
      *error = "LoadLibraryW(" + Narrow(path_) + ") failed, error " + std::to_string(GetLastError());
      return false;
    }
#else
    module_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) {
      const char* reason = dlerror();
      *error = "dlopen(" + path_ + ") failed: " + (reason != nullptr ? reason : "?");
      return false;
    }
#endif
    bool all = Resolve(api_.WsConnect, "WsConnect", error) &&
               Resolve(api_.WsDisconnect, "WsDisconnect", error) &&
               Resolve(api_.WsGetStatus, "WsGetStatus", error) &&
               Resolve(api_.WsHasMessages, "WsHasMessages", error) &&
               Resolve(api_.WsReadMessage, "WsReadMessage", error) &&
               Resolve(api_.WsSendMessage, "WsSendMessage", error) &&
               Resolve(api_.WsGetLastError, "WsGetLastError", error);
    if (!all) Unload();
    return all;
  }

  // FreeLibrary / dlclose. The function pointers are cleared first: nothing may call them after.
  void Unload() {
    if (module_ == nullptr) return;
    api_ = BridgeApi();
#if defined(_WIN32)
    FreeLibrary(module_);
#else
    dlclose(module_);
#endif
    module_ = nullptr;
  }

  bool IsLoaded() const { return module_ != nullptr; }
  const BridgeApi& Api() const { return api_; }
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
  template <typename Function>
  bool Resolve(Function& target, const char* name, std::string* error) {
#if defined(_WIN32)
    FARPROC address = GetProcAddress(module_, name);
    if (address != nullptr) target = reinterpret_cast<Function>(reinterpret_cast<void*>(address));
#else
    void* address = dlsym(module_, name);
    if (address != nullptr) target = reinterpret_cast<Function>(address);
#endif
    if (address == nullptr) *error = std::string("export ") + name + " not found in " + Narrow(path_);
    return address != nullptr;
  }

  LibraryPath path_;
#if defined(_WIN32)
  HMODULE module_ = nullptr;
#else
  void* module_ = nullptr;
#endif
  BridgeApi api_;
};

}  // namespace wsb_test
