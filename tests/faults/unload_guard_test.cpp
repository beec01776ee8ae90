// The guards of an unload, through its real entry (FreeLibrary's DLL_PROCESS_DETACH, the shared
// object's destructor at dlclose), in the moments where a thread of the library is not yet gone:
// - HeldThreads: the held library (held_library.h, WSB_HELD_LIBRARY) stops its worker where it
//   never stops by itself. An unload that meets a thread past its bound keeps the library's code in
//   place for it (Linux: dlclose waits for its end; Windows: the library pins itself); a receive
//   that starts while the stop's close is under way ends as that close ends.
// - UnloadThreads (under Wine): when FreeLibrary returns, no thread of the library is still on its
//   way out through the system's thread exit.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "held_library.h"
#include "host_bridge.h"

#if !defined(_WIN32)
#include <climits>
#include <cstdlib>
#endif

#if defined(_WIN32)
#include <tlhelp32.h>
#include <vector>

extern "C" LONG NTAPI LdrLockLoaderLock(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
extern "C" LONG NTAPI LdrUnlockLoaderLock(ULONG flags, ULONG_PTR cookie);
#endif

namespace wsb_fault {
namespace {

// The bound of the library's unload for the network and its threads (kUnloadWaitMs of
// dll_main.cpp and so_main.cpp), and room for a loaded machine to get past it.
constexpr Milliseconds kUnloadBound = 1800ms;
constexpr Milliseconds kPastTheBound = kUnloadBound + 2000ms;

int FaultPort() {
  const int port = wsb_test::EnvPort("WSB_FAULT_PORT");
  if (port == 0) ADD_FAILURE() << "WSB_FAULT_PORT is not set: run through tests/faults/run_with_fault_server";
  return port;
}

wsb_test::LibraryPath HeldLibraryPath() {
#if defined(_WIN32)
  wchar_t value[32768];
  const DWORD length = GetEnvironmentVariableW(L"WSB_HELD_LIBRARY", value, 32768);
  return length > 0 && length < 32768 ? wsb_test::LibraryPath(value, length) : wsb_test::LibraryPath();
#else
  return wsb_test::Env("WSB_HELD_LIBRARY");
#endif
}

// The held library, loaded as a host loads it, with its four hold functions.
class HeldLibrary {
 public:
  HeldLibrary() : library_(HeldLibraryPath()) {}

  bool Load(std::string* error) {
    if (library_.Path().empty()) {
      *error = "WSB_HELD_LIBRARY is not set";
      return false;
    }
    if (!library_.Load(error)) return false;
    return Resolve(arm_, "WsbHoldArm", error) && Resolve(waiting_, "WsbHoldWaiting", error) &&
           Resolve(release_, "WsbHoldRelease", error) &&
           Resolve(cameLate_, "WsbHeldReceiveCameLate", error);
  }

  const wsb_test::BridgeApi& Api() const { return library_.Api(); }
  bool Arm(HeldPoint point) { return arm_(point) == 1; }
  bool Waiting() const { return waiting_() == 1; }
  void Release() { release_(); }
  bool ReceiveCameLate() const { return cameLate_() == 1; }
  void Unload() {
    wsb_test::HangGuard guard("unloading the held library", 60s);
    library_.Unload();
  }

  // Whether the library's code is mapped in the process; never waits for the loader, so it may
  // be asked while an unload runs.
  bool Mapped() const {
#if defined(_WIN32)
    return GetModuleHandleW(library_.Path().c_str()) != nullptr;
#else
    char resolved[PATH_MAX];
    if (realpath(library_.Path().c_str(), resolved) == nullptr) return false;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.size() >= std::strlen(resolved) &&
          line.compare(line.size() - std::strlen(resolved), std::string::npos, resolved) == 0) {
        return true;
      }
    }
    return false;
#endif
  }

  std::string LastError() const {
    char text[1024];
    const int length = Api().WsGetLastError(text, static_cast<int>(sizeof(text)));
    return length >= 0 && length < static_cast<int>(sizeof(text)) ? std::string(text, length) : "<bad length>";
  }

 private:
  template <typename Function>
  bool Resolve(Function& target, const char* name, std::string* error) {
#if defined(_WIN32)
    FARPROC address = GetProcAddress(GetModuleHandleW(library_.Path().c_str()), name);
    target = reinterpret_cast<Function>(reinterpret_cast<void*>(address));
#else
    void* module = dlopen(library_.Path().c_str(), RTLD_NOW | RTLD_NOLOAD);
    void* address = module != nullptr ? dlsym(module, name) : nullptr;
    if (module != nullptr) dlclose(module);
    target = reinterpret_cast<Function>(address);
#endif
    if (address == nullptr) *error = std::string("the held library has no export named ") + name;
    return address != nullptr;
  }

  wsb_test::LoadedLibrary library_;
  WsbHoldArmFunction arm_ = nullptr;
  WsbHoldWaitingFunction waiting_ = nullptr;
  WsbHoldReleaseFunction release_ = nullptr;
  WsbHeldReceiveCameLateFunction cameLate_ = nullptr;
};

int Status(const HeldLibrary& library) { return library.Api().WsGetStatus(); }

void Connect(const HeldLibrary& library, const std::string& path) {
  const std::u16string host = u"127.0.0.1";
  const std::u16string target = wsb_test::U16(path);
  library.Api().WsConnect(W(host), FaultPort(), W(target), 0);
}

// The unload's stop sends its close frame; the server's answer ends the worker's receive, and the
// worker is held right after it, past the bound of the unload and for as long as the test wants: a
// receive that the cut of its handle does not end (Wine's WinHTTP), or a thread only finishing on
// a machine too busy to let it. The unload must not leave the library's code unmapped under it.
TEST(HeldThreads, AnUnloadKeepsTheLibrarysCodeInPlaceForAThreadPastItsBound) {
  // The watchdog's thread before the count: it stays.
  { wsb_test::HangGuard warmUp("counting threads", 10s); }
  const int threadsBefore = wsb_test::ThreadCount();
  HeldLibrary library;
  std::string error;
  ASSERT_TRUE(library.Load(&error)) << error;
  Connect(library, "/ok?id=" + UniqueId("held-unload"));
  ASSERT_TRUE(wsb_test::WaitUntil([&] { return Status(library) != WS_STATUS_CONNECTING; }, 30s));
  ASSERT_EQ(WS_STATUS_CONNECTED, Status(library)) << library.LastError();
  ASSERT_TRUE(library.Arm(kHeldAfterReceive));

  std::atomic<bool> unloaded{false};
  std::thread unloader([&] {
    library.Unload();
    unloaded = true;
  });
  // Windows: FreeLibrary returns at its bound. Linux: dlclose waits for the thread.
  const bool returnedWhileHeld = wsb_test::WaitUntil([&] { return unloaded.load(); }, kPastTheBound, 10ms);
  const bool mapped = library.Mapped();
  EXPECT_TRUE(mapped) << "the unload returned at its bound and unmapped the library's code under its thread";
#if !defined(_WIN32)
  EXPECT_FALSE(returnedWhileHeld) << "dlclose returned while a thread of the library was still running";
#else
  EXPECT_TRUE(returnedWhileHeld) << "FreeLibrary did not return within its bound";
#endif
  if (!mapped) {
    // Released now, the thread would run into unmapped code: it stays where it is until the
    // process ends.
    unloader.join();
    return;
  }
  EXPECT_TRUE(library.Waiting()) << "no thread of the library waits at the hold";
  library.Release();
  unloader.join();
  EXPECT_TRUE(wsb_test::WaitUntil([&] { return wsb_test::ThreadCount() == threadsBefore; }, 30s))
      << "threads before the load " << threadsBefore << ", now " << wsb_test::ThreadCount()
      << wsb_test::DescribeThreads();
#if defined(_WIN32)
  EXPECT_TRUE(library.Mapped()) << "the library pinned for its thread has gone";
#else
  EXPECT_FALSE(library.Mapped()) << "dlclose left the library loaded";
#endif
}

// A stop that falls between the worker's look for a stop and its next receive: the receive starts
// while the close frame's call is under way (it holds the reader's role, waiting for the server's
// answer). That receive ends as the close ends, with the server's close when the close read the
// answer in time, else cancelled by it; the host reads one of the two, never a failed receive.
TEST(HeldThreads, AReceiveThatStartsWhileTheCloseIsUnderWayEndsAsTheCloseEnds) {
  for (int attempt = 0;; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    HeldLibrary library;
    std::string error;
    ASSERT_TRUE(library.Load(&error)) << error;
    // The worker's first receive waits before its call; the server answers the close frame 700
    // ms after it came (within the close's wait of 1 s).
    ASSERT_TRUE(library.Arm(kHeldBeforeReceive));
    const std::string id = UniqueId("receive-during-close");
    Connect(library, "/ok?close_answer_ms=700&id=" + id);
    // Polled through an export meanwhile, so that the worker's library hold is taken at once.
    ASSERT_TRUE(wsb_test::WaitUntil([&] { return Status(library) >= 0 && library.Waiting(); }, 30s))
        << "the worker's receive was never held; status " << Status(library) << ", " << library.LastError();
    ASSERT_EQ(WS_STATUS_CONNECTED, Status(library)) << library.LastError();

    std::thread stopper([&] {
      wsb_test::HangGuard guard("WsDisconnect", 60s);
      library.Api().WsDisconnect();
    });
    // The close frame has come: the close is under way, waiting for its answer.
    const std::string closeCode = ServerRecord::Fetch(id, "close").Get("close_code");
    library.Release();
    stopper.join();
    ASSERT_EQ("1000", closeCode);
    if (library.ReceiveCameLate() && attempt < 2) {
      // The release came after the close had ended: this round did not make the case.
      std::printf("the held receive started after the close had ended; again\n");
      library.Unload();
      continue;
    }
    EXPECT_FALSE(library.ReceiveCameLate()) << "the held receive started after the close had ended, every time";
    EXPECT_EQ(WS_STATUS_DISCONNECTED, Status(library));
    const std::string text = library.LastError();
    EXPECT_TRUE(text == "Server closed WebSocket connection" || text == "WebSocketReceive failed (Error 12017)")
        << text;
    library.Unload();
    return;
  }
}

#if defined(_WIN32)
// The threads of this process whose start address lies in module, opened to wait on.
std::vector<HANDLE> ThreadsStartedIn(HMODULE module) {
  MODULEINFO info{};
  std::vector<HANDLE> threads;
  if (!GetModuleInformation(GetCurrentProcess(), module, &info, sizeof(info))) return threads;
  using Query = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE || query == nullptr) return threads;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    entry.dwSize = sizeof(entry);
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    HANDLE thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    char* start = nullptr;
    query(thread, 9 /* ThreadQuerySetWin32StartAddress */, &start, sizeof(start), nullptr);
    char* base = static_cast<char*>(info.lpBaseOfDll);
    if (start >= base && start < base + info.SizeOfImage) {
      threads.push_back(thread);
    } else {
      CloseHandle(thread);
    }
  }
  CloseHandle(snapshot);
  return threads;
}

// FreeLibrary from a thread that holds the loader lock already (as a host does that unloads the
// library from its own DLL's notification): the lock stays held after FreeLibrary has returned,
// so a thread of the library still on its way out through the system's thread exit, which waits
// for that lock, would be found still there. The rule: none is, whatever the lock does after.
TEST(UnloadThreads, NoneIsLeftOnItsWayOutWhenFreeLibraryReturns) {
  if (!RunningUnderWine()) GTEST_SKIP() << "judges the threads' way out under Wine";
  HostBridge bridge;
  std::string error;
  ASSERT_TRUE(bridge.Load(&error)) << error;
  bridge.Connect("127.0.0.1", FaultPort(), "/ok?id=" + UniqueId("threads-at-unload"));
  ASSERT_EQ(WS_STATUS_CONNECTED, bridge.Outcome()) << bridge.Describe();
  ASSERT_TRUE(bridge.Send(u"one"));
  ASSERT_EQ("one", bridge.Next());

  const std::vector<HANDLE> threads = ThreadsStartedIn(GetModuleHandleW(wsb_test::DefaultLibraryPath().c_str()));
  ASSERT_GE(threads.size(), 2u) << "the worker and the closing thread were not found" << wsb_test::DescribeThreads();
  std::size_t stillThere = 0;
  {
    wsb_test::HangGuard guard("FreeLibrary under the loader lock", 60s);
    ULONG disposition = 0;
    ULONG_PTR cookie = 0;
    ASSERT_GE(LdrLockLoaderLock(0, &disposition, &cookie), 0);
    bridge.Unload();
    for (HANDLE thread : threads) {
      if (WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) ++stillThere;
    }
    LdrUnlockLoaderLock(0, cookie);
  }
  EXPECT_EQ(0u, stillThere) << "of " << threads.size() << " threads of the library, " << stillThere
                            << " had not left when FreeLibrary returned";
  for (HANDLE thread : threads) {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 30000));
    CloseHandle(thread);
  }
}
#endif

}  // namespace
}  // namespace wsb_fault
