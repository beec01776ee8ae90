#include "platform/linux_client/posix_provider_handles.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <unordered_map>

#include "platform/linux_client/posix_provider.h"
#include "platform/linux_client/provider_transport.h"
#include "platform/platform_mutex.h"

namespace wsbridge::provider {

namespace {

struct Registry {
  PlatformMutex lock;
  std::unordered_map<std::uintptr_t, std::shared_ptr<Handle>> live;
  // Numbers only grow, so a stale handle can never name a newer object.
  std::uintptr_t nextNumber = 0x1000;
};

// Not a static object: at process exit the C++ statics go before the bridge's unload hook, which
// still closes its handles. ReleaseHandleRegistry frees it once that has happened.
Registry& TheRegistry() {
  static Registry* const registry = new Registry;
  return *registry;
}

std::atomic<std::size_t> liveHandleObjects{0};

std::uintptr_t NumberOf(HINTERNET handle) { return reinterpret_cast<std::uintptr_t>(handle); }

}  // namespace

Handle::Handle(HandleKind kind) : kind_(kind) { liveHandleObjects.fetch_add(1); }

Handle::~Handle() { liveHandleObjects.fetch_sub(1); }

std::size_t LiveHandleObjects() { return liveHandleObjects.load(); }

void ReleaseHandleRegistry() { delete &TheRegistry(); }

HINTERNET RegisterHandle(std::shared_ptr<Handle> handle) {
  Registry& registry = TheRegistry();
  try {
    std::lock_guard<PlatformMutex> lock(registry.lock);
    const std::uintptr_t number = registry.nextNumber;
    registry.live.emplace(number, std::move(handle));
    registry.nextNumber += 4;
    return reinterpret_cast<HINTERNET>(number);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

std::shared_ptr<Handle> FindHandle(HINTERNET handle, HandleKind kind, DWORD& error) {
  Registry& registry = TheRegistry();
  std::lock_guard<PlatformMutex> lock(registry.lock);
  const auto found = registry.live.find(NumberOf(handle));
  if (found == registry.live.end()) {
    error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (found->second->Kind() != kind) {
    error = kErrorWinHttpIncorrectHandleType;
    return nullptr;
  }
  error = 0;
  return found->second;
}

}  // namespace wsbridge::provider

using wsbridge::provider::Handle;
using wsbridge::provider::TheRegistry;

WSBRIDGE_CLIENT_API_BEGIN

BOOL WinHttpCloseHandle(HINTERNET handle) {
  std::shared_ptr<Handle> closing;
  {
    auto& registry = TheRegistry();
    std::lock_guard<PlatformMutex> lock(registry.lock);
    const auto found = registry.live.find(wsbridge::provider::NumberOf(handle));
    if (found == registry.live.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    closing = std::move(found->second);
    registry.live.erase(found);
  }
  // Outside the registry lock: aborting may wake other threads that look handles up, and the
  // object may be destroyed right here when no call is running on it.
  closing->Abort();
  closing.reset();
  return TRUE;
}

WSBRIDGE_CLIENT_API_END
