// Loads Orvanel_WsBridge32 at run time the way a host application does: LoadLibraryW and
// GetProcAddress by plain export name on Windows, dlopen and dlsym elsewhere. The public header
// is included only for its types and signatures; nothing links the library.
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
#endif

namespace wsbcat {

// A file path in the platform's own form.
#if defined(_WIN32)
using NativePath = std::wstring;
#else
using NativePath = std::string;
#endif

// The seven exports.
struct BridgeFunctions {
  decltype(&::WsConnect) WsConnect = nullptr;
  decltype(&::WsDisconnect) WsDisconnect = nullptr;
  decltype(&::WsGetStatus) WsGetStatus = nullptr;
  decltype(&::WsHasMessages) WsHasMessages = nullptr;
  decltype(&::WsReadMessage) WsReadMessage = nullptr;
  decltype(&::WsSendMessage) WsSendMessage = nullptr;
  decltype(&::WsGetLastError) WsGetLastError = nullptr;
};

// The library's file name in the folder of the running executable.
inline NativePath LibraryNextToExecutable() {
#if defined(_WIN32)
  std::wstring exe(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, &exe[0], static_cast<DWORD>(exe.size()));
  exe.resize(length < exe.size() ? length : 0);
  const std::size_t slash = exe.find_last_of(L"\\/");
  return (slash == std::wstring::npos ? std::wstring() : exe.substr(0, slash + 1)) +
         L"Orvanel_WsBridge32.dll";
#else
  char exe[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  std::string path(exe, length > 0 ? static_cast<std::size_t>(length) : 0);
  const std::size_t slash = path.find_last_of('/');
  return (slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1)) +
         "libOrvanel_WsBridge32.so";
#endif
}

class BridgeLibrary {
 public:
  BridgeLibrary() = default;
  BridgeLibrary(const BridgeLibrary&) = delete;
  BridgeLibrary& operator=(const BridgeLibrary&) = delete;
  ~BridgeLibrary() { Unload(); }

  // Loads the library and resolves all seven exports; false with the reason in *error otherwise.
  bool Load(const NativePath& path, std::string* error) {
#if defined(_WIN32)
    module_ = LoadLibraryW(path.c_str());
    if (module_ == nullptr) {
      *error = "cannot load the library (LoadLibraryW error " + std::to_string(GetLastError()) + ")";
      return false;
    }
#else
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) {
      const char* reason = dlerror();
      *error = std::string("cannot load the library: ") + (reason != nullptr ? reason : "dlopen failed");
      return false;
    }
#endif
    const bool all = Resolve(functions_.WsConnect, "WsConnect", error) &&
                     Resolve(functions_.WsDisconnect, "WsDisconnect", error) &&
                     Resolve(functions_.WsGetStatus, "WsGetStatus", error) &&
                     Resolve(functions_.WsHasMessages, "WsHasMessages", error) &&
                     Resolve(functions_.WsReadMessage, "WsReadMessage", error) &&
                     Resolve(functions_.WsSendMessage, "WsSendMessage", error) &&
                     Resolve(functions_.WsGetLastError, "WsGetLastError", error);
    if (!all) Unload();
    return all;
  }

  // FreeLibrary / dlclose. An open connection is closed by the library itself (close code 1000).
  void Unload() {
    if (module_ == nullptr) return;
    functions_ = BridgeFunctions();
#if defined(_WIN32)
    FreeLibrary(module_);
#else
    dlclose(module_);
#endif
    module_ = nullptr;
  }

  bool IsLoaded() const { return module_ != nullptr; }
  const BridgeFunctions& Functions() const { return functions_; }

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
    if (address == nullptr) *error = std::string("the library has no export named ") + name;
    return address != nullptr;
  }

#if defined(_WIN32)
  HMODULE module_ = nullptr;
#else
  void* module_ = nullptr;
#endif
  BridgeFunctions functions_;
};

}  // namespace wsbcat
