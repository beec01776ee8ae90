// The handles of the POSIX provider. An HINTERNET is a number, never reused, that names a
// reference-counted object in a registry. WinHttpCloseHandle takes the number out of the registry
// and aborts what the object is doing; a call still running on the object keeps it alive through
// its own reference until it returns, so closing a handle from another thread is always safe.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/platform_api.h"

namespace wsbridge::provider {

enum class HandleKind { kSession, kConnection, kRequest, kWebSocket };

class Handle {
 public:
  explicit Handle(HandleKind kind);
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  virtual ~Handle();

  HandleKind Kind() const { return kind_; }

  // Called once by WinHttpCloseHandle, possibly while another thread is inside a call on the
  // object: ends any wait of that call quickly. Must be thread-safe.
  virtual void Abort() {}

 private:
  const HandleKind kind_;
};

// Returns the new handle, or null with the last error set.
HINTERNET RegisterHandle(std::shared_ptr<Handle> handle);

// The object of a live handle of the given kind, or null with error set to ERROR_INVALID_HANDLE
// (unknown or closed) or ERROR_WINHTTP_INCORRECT_HANDLE_TYPE.
std::shared_ptr<Handle> FindHandle(HINTERNET handle, HandleKind kind, DWORD& error);

// Handle objects that exist, registered or not (a closed handle lives on while a call on it runs).
std::size_t LiveHandleObjects();

// Frees the registry. Only when no handle object is left, at unload or exit.
void ReleaseHandleRegistry();

template <typename Object>
std::shared_ptr<Object> FindHandleOf(HINTERNET handle, HandleKind kind, DWORD& error) {
  return std::static_pointer_cast<Object>(FindHandle(handle, kind, error));
}

}  // namespace wsbridge::provider
