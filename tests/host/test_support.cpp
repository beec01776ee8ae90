/*
 * Gives the tests their surroundings: a hang watchdog, crash messages, a loopback HTTP client,
 * readings of the process's threads, handles and TLS slots, and a way to run the program again as
 * a child. The step text stored by SetStep is shared by the crash handlers and the watchdog, which
 * print it and then end the process through TerminateNow, with code 96 for a signal, 97 for a
 * Windows exception and 99 for a hang. Guards add deadlines to one locked map that a detached
 * thread polls. The readings are snapshots of a live process, so a thread may end between being
 * listed and being queried, and the code then leaves it out or reports it as unknown.
 */
#include "test_support.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <tlhelp32.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <csignal>
#include <functional>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wsb_test {

// Wine's ntdll.dll exports wine_get_version and the one of Windows does not, so finding the export
// is the test.
bool RunningUnderWine() {
#if defined(_WIN32)
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

bool OnWinesWinHttp() { return RunningUnderWine() && Env("WSB_BINDING") == "winhttp"; }

// An unset variable and one set to nothing look the same to callers, since getenv's null becomes
// "".
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The whole value must be a number in 1 to 65535. "8080" gives 8080; "8080x" gives 0 because end
// stops at the x; "70000" gives 0 by the range check, as does a value too large for long, which
// strtol clamps.
int EnvPort(const char* name) {
  std::string value = Env(name);
  char* end = nullptr;
  long port = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || port <= 0 || port > 65535) return 0;
  return static_cast<int>(port);
}

// The condition is evaluated at least once, even with a zero deadline. The time it takes itself is
// not bounded here, so a slow condition can overrun the deadline.
bool WaitUntil(const std::function<bool()>& condition, Milliseconds deadline, Milliseconds step) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (condition()) return true;
    // One last look once the time is up, so a condition that came true just after the check above
    // still counts as met. The condition can therefore run twice in a row and must tolerate that.
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(step);
  }
}

#if defined(_WIN32)
// Declared ahead because PrintStack, which comes before the definition, needs it.
static HMODULE ModuleOf(const void* address);
#endif

namespace {
std::mutex stepLock;
// Guarded by stepLock, except in OnSignal. A fixed buffer lets the signal handler read it without
// allocating.
char currentStep[256] = "starting";

// Returns a copy taken under the lock, so the caller can print it while another thread sets the
// next step.
std::string CurrentStep() {
  std::lock_guard<std::mutex> hold(stepLock);
  return currentStep;
}
}  // namespace

void SetStep(const std::string& step) {
  std::lock_guard<std::mutex> hold(stepLock);
  // Steps longer than 255 characters are cut. The "%s" keeps a percent sign in the step from being
  // read as a format.
  std::snprintf(currentStep, sizeof(currentStep), "%s", step.c_str());
}

#if defined(_WIN32)
// What the calling thread's stack holds that looks like return addresses into this program or
// the library (a scan, since frame pointers are omitted), with module offsets for addr2line.
static void PrintStack() {
  DWORD id = GetCurrentThreadId();
  // Stays null when the query is missing or fails; ModuleOf then returns null too and the module
  // prints as "?".
  void* start = nullptr;
  {
    using QueryThread = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
    auto query = reinterpret_cast<QueryThread>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    if (query != nullptr) query(GetCurrentThread(), 9, &start, sizeof(start), nullptr);
  }
  char startModule[MAX_PATH] = "?";
  if (HMODULE owner = ModuleOf(start)) GetModuleFileNameA(owner, startModule, sizeof(startModule));
  std::fprintf(stderr, "thread %lu, started at %p (%s); stack words into the program or the library:\n",
               static_cast<unsigned long>(id), start, startModule);
  // The stack grows downwards, so the callers' frames lie between this function's locals and the
  // high limit.
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  auto* top = reinterpret_cast<void**>(high);
  // Used for its address alone, which marks where the scan starts, near the innermost frame.
  void* here = nullptr;
  int shown = 0;
  for (void** word = reinterpret_cast<void**>(&here); word < top && shown < 60; ++word) {
    // Most words on a stack are plain data. Those that point into no loaded module are dropped
    // here.
    HMODULE owner = ModuleOf(*word);
    if (owner == nullptr) continue;
    char module[MAX_PATH] = "";
    GetModuleFileNameA(owner, module, sizeof(module));
    // Words into other modules are skipped before they count, so the 60 places go to the code
    // under test and the test program.
    if (std::strstr(module, "Orvanel") == nullptr && std::strstr(module, "integration") == nullptr) continue;
    const char* name = std::strrchr(module, '\\');
    std::fprintf(stderr, "  %p %s+0x%lx\n", *word, name != nullptr ? name + 1 : module,
                 static_cast<unsigned long>(static_cast<char*>(*word) - reinterpret_cast<char*>(owner)));
    ++shown;
  }
}

// Runs on the thread that raised the exception, which is why PrintStack can scan its own stack. It
// ends the process with 97 and does not return a verdict to the system. For an access violation
// the second exception parameter is the address accessed; exceptions with fewer than two
// parameters print null.
static LONG WINAPI OnCrash(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  char module[MAX_PATH] = "?";
  HMODULE owner = nullptr;
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCSTR>(record->ExceptionAddress), &owner)) {
    GetModuleFileNameA(owner, module, sizeof(module));
  }
  std::fprintf(stderr, "\nCRASH: exception 0x%08lX at %p (in %s), data address %p, thread %lu, while: %s\n",
               static_cast<unsigned long>(record->ExceptionCode), record->ExceptionAddress, module,
               record->NumberParameters >= 2 ? reinterpret_cast<void*>(record->ExceptionInformation[1]) : nullptr,
               static_cast<unsigned long>(GetCurrentThreadId()), CurrentStep().c_str());
  PrintStack();
  TerminateNow(97);
}
#endif

// Reads currentStep without stepLock: the signal may have interrupted the very thread that holds
// the lock, and taking a std::mutex again there would block the handler for good.
static void OnSignal(int number) {
  // Not async-signal-safe, but the process is going anyway and the message is what matters.
  std::fprintf(stderr, "\nCRASH: signal %d while: %s\n", number, currentStep);
#if defined(_WIN32)
  PrintStack();
#endif
  TerminateNow(96);
}

void ReportCrashes() {
#if defined(_WIN32)
  // Keeps the system from showing error boxes, which would leave an unattended run waiting for a
  // click.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(OnCrash);
#else
  std::signal(SIGSEGV, OnSignal);
  std::signal(SIGBUS, OnSignal);
  std::signal(SIGILL, OnSignal);
  std::signal(SIGFPE, OnSignal);
#endif
  // Set on both platforms, since abort(), and with it a failed assert or std::terminate, raises
  // SIGABRT rather than an exception the Windows filter would see.
  std::signal(SIGABRT, OnSignal);
}

[[noreturn]] void TerminateNow(int code) {
  // Flushed by hand because neither TerminateProcess nor _exit writes out the C library's buffers,
  // and the message just printed would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(_WIN32)
  // Not ExitProcess: that would need the loader lock, which a hung FreeLibrary holds.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
#endif
  _exit(code);
}

namespace {

struct Watch {
  std::string what;
  std::chrono::steady_clock::time_point deadline;
  // Kept for the message; expiry is decided by deadline.
  Milliseconds limit;
};

// The watchdog's lock. On Windows a slim reader/writer lock: the test program's thread runtime
// gives a contended std::mutex a kernel event for good, which a handle count would take for one
// the library left behind.
#if defined(_WIN32)
class WatchLock {
 public:
  // The lower-case names are what std::lock_guard calls, so this class can stand in for
  // std::mutex.
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};
#else
using WatchLock = std::mutex;
#endif

// One watchdog thread for every guard of the process, started with the first guard and never
// ended; it looks at the deadlines every few milliseconds. A thread per guard would have the test
// program's thread runtime make and keep objects as the guards come and go, which the handle and
// thread counts of the cycle tests would take for the library's.
struct Watchdog {
  // Guards watches and nextId, which are touched by the guards' threads and the watchdog thread.
  WatchLock lock;
  std::map<unsigned long long, Watch> watches;
  unsigned long long nextId = 0;
};

Watchdog& TheWatchdog() {
  // The static's initialiser runs once even when several threads make their first guard together.
  // The object is not deleted, because the detached thread uses it until the process ends.
  static Watchdog* const watchdog = [] {
    auto* dog = new Watchdog;
    std::thread([dog] {
      while (true) {
        // Sleeps before taking the lock, so guards can come and go meanwhile. A hang is thus
        // noticed up to about 20 ms after its deadline.
        std::this_thread::sleep_for(20ms);
        std::lock_guard<WatchLock> hold(dog->lock);
        const auto now = std::chrono::steady_clock::now();
        for (const auto& [id, watch] : dog->watches) {
          if (now < watch.deadline) continue;
          // CurrentStep takes stepLock while the watchdog's lock is held. SetStep and CurrentStep
          // take no other lock, so the two cannot block each other; keep that order.
          std::fprintf(stderr, "\nHANG: %s did not return within %lld ms (while: %s); ending the test process\n",
                       watch.what.c_str(), static_cast<long long>(watch.limit.count()), CurrentStep().c_str());
          TerminateNow(99);
        }
      }
    }).detach();
    return dog;
  }();
  return *watchdog;
}

}  // namespace

HangGuard::HangGuard(std::string what, Milliseconds limit) {
  // Fetched before locking, as the first call creates the lock and starts the thread.
  Watchdog& dog = TheWatchdog();
  std::lock_guard<WatchLock> hold(dog.lock);
  // Ids are not reused, so guards may nest or overlap between threads and the destructor removes
  // its own entry alone. The first guard gets 1.
  id_ = ++dog.nextId;
  dog.watches[id_] = Watch{std::move(what), std::chrono::steady_clock::now() + limit, limit};
}

HangGuard::~HangGuard() {
  Watchdog& dog = TheWatchdog();
  // If the watchdog has already found this entry expired, it holds the lock while it ends the
  // process, and the destructor waits here.
  std::lock_guard<WatchLock> hold(dog.lock);
  dog.watches.erase(id_);
}

#if defined(_WIN32)
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
static void CloseSocket(Socket s) { closesocket(s); }
static bool StartSockets() {
  // WSAStartup runs on the first call and its result is remembered, so a failure is not retried.
  static bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}
// Winsock takes the timeout as a DWORD of milliseconds, where POSIX systems take a timeval. In
// both, zero means no timeout at all.
static void SetTimeouts(Socket s, Milliseconds timeout) {
  DWORD ms = static_cast<DWORD>(timeout.count());
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms));
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms));
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
static void CloseSocket(Socket s) { close(s); }
static bool StartSockets() { return true; }
static void SetTimeouts(Socket s, Milliseconds timeout) {
  timeval tv{};
  // 2500 ms becomes 2 s and 500000 us.
  tv.tv_sec = static_cast<long>(timeout.count() / 1000);
  tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}
#endif

// Since *error is cleared first, an empty result with an empty *error is a successful response
// with no body. The timeout applies to single socket operations, not to the exchange as a whole.
std::string HttpGet(int port, const std::string& path, Milliseconds timeout, std::string* error) {
  error->clear();
  if (!StartSockets()) {
    *error = "sockets unavailable";
    return "";
  }
  Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) {
    *error = "socket() failed";
    return "";
  }
  SetTimeouts(s, timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    CloseSocket(s);
    *error = "cannot connect to control port " + std::to_string(port);
    return "";
  }
  // "Connection: close" matters: the read loop looks for no Content-Length and takes the server's
  // closing of the connection as the end of the response. The path goes in as given, so it must
  // start with "/" and be escaped already.
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(s, request.data(), static_cast<int>(request.size()), 0) != static_cast<int>(request.size())) {
    CloseSocket(s);
    *error = "send failed";
    return "";
  }
  std::string response;
  char chunk[4096];
  for (int rounds = 0; rounds < 4096; ++rounds) {  // 16 MiB at most
    int got = static_cast<int>(recv(s, chunk, sizeof(chunk), 0));
    // Zero is an orderly close, a negative value an error or a timeout. Either way, what has
    // arrived so far is judged below.
    if (got <= 0) break;
    response.append(chunk, static_cast<std::size_t>(got));
  }
  CloseSocket(s);
  std::size_t body = response.find("\r\n\r\n");
  // Compares the first 12 characters, so the status must be 200 and the version 1.1. A response
  // cut off before the blank line that ends the headers fails as well.
  if (response.compare(0, 12, "HTTP/1.1 200") != 0 || body == std::string::npos) {
    *error = "unexpected response: " + response.substr(0, 80);
    return "";
  }
  // Skips the four characters of the blank line; the body is returned as received, without undoing
  // any transfer encoding.
  return response.substr(body + 4);
}

#if defined(_WIN32)
// The start address of a thread of this process, or null.
static void* ThreadStart(DWORD id) {
  using QueryThread = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
  static auto query = reinterpret_cast<QueryThread>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  // Stays null when the thread has gone or the query fails.
  void* start = nullptr;
  HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, id);
  if (thread != nullptr && query != nullptr) {
    query(thread, 9 /* ThreadQuerySetWin32StartAddress */, &start, sizeof(start), nullptr);
  }
  if (thread != nullptr) CloseHandle(thread);
  return start;
}

// Accepts an address anywhere inside a module's image. The reference count is left alone, so the
// lookup does not keep a library loaded and the caller has nothing to release.
static HMODULE ModuleOf(const void* address) {
  HMODULE owner = nullptr;
  if (address == nullptr ||
      !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(address), &owner)) {
    return nullptr;
  }
  return owner;
}

// Calls visit with the id of each thread of this process (a Toolhelp32 snapshot); false when no
// snapshot could be taken.
static bool ForEachThread(const std::function<void(DWORD id)>& visit) {
  // A thread snapshot covers the whole system whatever process id is passed, hence the owner check
  // in the loop.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) visit(entry.th32ThreadID);
    // Set again because the call may overwrite it, and Thread32Next needs the size on entry.
    entry.dwSize = sizeof(entry);
  }
  CloseHandle(snapshot);
  return true;
}
#endif

namespace {

// The threads of this process; on Windows without those this program started itself when
// onlyForeign is set.
int CountThreads(bool onlyForeign) {
#if defined(_WIN32)
  HMODULE program = GetModuleHandleW(nullptr);
  int count = 0;
  const bool listed = ForEachThread([&](DWORD id) {
    // A thread whose start address is unknown has a null module, which differs from the program's,
    // so it counts as foreign.
    if (!onlyForeign || ModuleOf(ThreadStart(id)) != program) ++count;
  });
  return listed ? count : -1;
#else
  (void)onlyForeign;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(tasks)) {
    // Entries are named by thread id; this leaves out "." and "..".
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
#endif
}

}  // namespace

// On Windows: the threads that this program did not start itself (the main thread and the
// watchdog), since under Wine a joined thread may still be listed for a while.
int ThreadCount() { return CountThreads(true); }

int ProcessThreadCount() { return CountThreads(false); }

#if defined(_WIN32)
// Handles of this process's threads whose start address passes keep.
template <typename Keep>
static std::vector<void*> OpenThreadsWhoseStart(Keep keep) {
  std::vector<void*> threads;
  ForEachThread([&](DWORD id) {
    if (!keep(ThreadStart(id))) return;
    // These rights are enough to wait for the thread and read its exit code. A thread that ended
    // since the snapshot fails to open and is left out; if no snapshot could be taken, the result
    // is empty.
    if (HANDLE thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, id)) {
      threads.push_back(thread);
    }
  });
  return threads;
}

std::vector<void*> OpenThreadsStartedIn(const void* module) {
  // A null module would match the threads whose start is unknown or lies in no module, as ModuleOf
  // returns null for them.
  return OpenThreadsWhoseStart([module](const void* at) { return ModuleOf(at) == module; });
}

std::vector<void*> OpenThreadsStartedAt(const void* start) {
  return OpenThreadsWhoseStart([start](const void* at) { return at == start; });
}

std::string DescribeThreads() {
  std::string text;
  const bool listed = ForEachThread([&](DWORD id) {
    void* start = ThreadStart(id);
    char module[MAX_PATH] = "?";
    if (HMODULE owner = ModuleOf(start)) GetModuleFileNameA(owner, module, sizeof(module));
    char line[MAX_PATH + 64];
    std::snprintf(line, sizeof(line), "\n  thread %lu start %p (%s)", static_cast<unsigned long>(id), start, module);
    text += line;
  });
  return listed ? text : "?";
}
#else
std::string DescribeThreads() {
  std::string text;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return "?";
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::string name = "?";
    // The name stays "?" when the thread ended after it was listed. The kernel ends the name with
    // a newline, which is stripped below.
    if (FILE* comm = std::fopen(("/proc/self/task/" + std::string(entry->d_name) + "/comm").c_str(), "r")) {
      char buffer[64] = "";
      if (std::fgets(buffer, sizeof(buffer), comm) != nullptr) name = buffer;
      std::fclose(comm);
      while (!name.empty() && name.back() == '\n') name.pop_back();
    }
    text += "\n  thread " + std::string(entry->d_name) + " (" + name + ")";
  }
  closedir(tasks);
  return text;
}
#endif

#if defined(_WIN32)
std::map<unsigned long, std::chrono::nanoseconds> ThreadCpuTimes() {
  std::map<unsigned long, std::chrono::nanoseconds> times;
  ForEachThread([&](DWORD id) {
    HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (thread == nullptr) return;  // gone meanwhile
    FILETIME created, exited, kernel, user;
    if (GetThreadTimes(thread, &created, &exited, &kernel, &user)) {
      // A FILETIME holds a count of 100 ns units in two 32-bit halves. A sum of 156250 units times
      // 100 gives 15625000 ns, or 15.625 ms.
      const auto ticks = [](const FILETIME& t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
      };
      times[id] = std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100);
    }
    CloseHandle(thread);
  });
  return times;
}
#else
std::map<unsigned long, std::chrono::nanoseconds> ThreadCpuTimes() {
  std::map<unsigned long, std::chrono::nanoseconds> times;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return times;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    // schedstat: time on the processor in ns, time waiting to run, timeslices.
    FILE* stat = std::fopen(("/proc/self/task/" + std::string(entry->d_name) + "/schedstat").c_str(), "r");
    // A thread that has ended is left out rather than shown with zero, which would look like a
    // thread that has not run.
    if (stat == nullptr) continue;
    unsigned long long onCpu = 0;
    if (std::fscanf(stat, "%llu", &onCpu) == 1) {
      times[std::strtoul(entry->d_name, nullptr, 10)] = std::chrono::nanoseconds(onCpu);
    }
    std::fclose(stat);
  }
  closedir(tasks);
  return times;
}
#endif

// Counts by taking slots until none is left and then giving them all back. Until they are freed, a
// TlsAlloc on another thread would fail, so call it while nothing else is starting up.
int FreeTlsSlots() {
#if defined(_WIN32)
  std::vector<DWORD> taken;
  for (int i = 0; i < 4096; ++i) {
    DWORD slot = TlsAlloc();
    if (slot == TLS_OUT_OF_INDEXES) break;
    taken.push_back(slot);
  }
  for (DWORD slot : taken) TlsFree(slot);
  return static_cast<int>(taken.size());
#else
  return -1;
#endif
}

std::map<unsigned long, std::string> ProcessHandles() {
  std::map<unsigned long, std::string> handles;
#if defined(_WIN32)
  // Handle values are multiples of 4 handed out lowest-free first, so the probe stops after a long
  // run of values that are not handles. NtQueryObject's ObjectTypeInformation (2) starts with the
  // type's name.
  using QueryObject = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
  const auto query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  // The layout at the start of the result: length is in bytes, not characters, so "Event" has
  // length 10 and is divided by the size of a WCHAR to give 5.
  struct TypeName {
    USHORT length;
    USHORT maximumLength;
    PWSTR buffer;
  };
  int gap = 0;
  // Steps by 4, so 2048 misses in a row cover a stretch of 8192 in handle values. A hit resets the
  // run.
  for (ULONG_PTR value = 4; gap < 2048; value += 4) {
    DWORD flags = 0;
    const HANDLE handle = reinterpret_cast<HANDLE>(value);
    if (!GetHandleInformation(handle, &flags)) {
      ++gap;
      continue;
    }
    gap = 0;
    std::string type = "?";
    // Aligned for the pointer in TypeName, which is read in place from this buffer. The name's
    // characters are stored in the same buffer, so they are copied out before it goes.
    alignas(8) unsigned char info[1024] = {};
    if (query != nullptr && query(handle, 2, info, sizeof(info), nullptr) >= 0) {
      const auto* name = reinterpret_cast<const TypeName*>(info);
      if (name->buffer != nullptr) type.assign(name->buffer, name->buffer + name->length / sizeof(WCHAR));
    }
    handles[static_cast<unsigned long>(value)] = type;
  }
#else
  // Probing with readlink opens no descriptor, whereas listing the directory would add one of its
  // own to the result. Descriptors from 4096 up are not seen.
  for (unsigned long fd = 0; fd < 4096; ++fd) {
    char target[512];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
    // readlink writes no terminating zero, so the length it returns sets the string's end. Targets
    // over 511 bytes are cut.
    if (length >= 0) handles[fd] = std::string(target, static_cast<std::size_t>(length));
  }
#endif
  return handles;
}

int OpenHandleCount() { return static_cast<int>(ProcessHandles().size()); }

#if defined(_WIN32)

static std::wstring Widen(const std::string& text) {
  // With -1 as the input length, the size includes the terminator: "ab" gives 3 and a string of 2.
  // Size 1 is an empty text and 0 a failed conversion; both give an empty string.
  int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(size > 0 ? size - 1 : 0, L'\0');
  if (size > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &wide[0], size);
  return wide;
}

// Keeps an argument with spaces in one piece on the child's command line: say "hi" becomes "say
// \"hi\"".
static std::wstring Quote(const std::wstring& arg) {
  std::wstring quoted = L"\"";
  for (wchar_t c : arg) {
    if (c == L'"') quoted += L'\\';
    quoted += c;
  }
  return quoted + L"\"";
}

int RunSelf(const std::vector<std::string>& args, Milliseconds timeout, std::string* error) {
  wchar_t exe[32768];
  DWORD length = GetModuleFileNameW(nullptr, exe, 32768);
  std::wstring command = Quote(std::wstring(exe, length));
  for (const std::string& arg : args) command += L" " + Quote(Widen(arg));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // CreateProcessW may write to the command line, so it gets the string's own buffer and not a
  // constant. The child inherits no handles, but shares this process's environment and working
  // directory settings.
  if (!CreateProcessW(exe, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    *error = "CreateProcessW failed, error " + std::to_string(GetLastError());
    return -1;
  }
  // Nothing here needs the child's main thread, and a handle left open would show up in
  // OpenHandleCount.
  CloseHandle(process.hThread);
  DWORD waited = WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeout.count()));
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 98);
    // TerminateProcess does not wait for the end, so this gives the child up to 10 seconds to be
    // gone before the caller goes on.
    WaitForSingleObject(process.hProcess, 10000);
    CloseHandle(process.hProcess);
    *error = "the child process did not end in time";
    return -1;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

#else

int RunSelf(const std::vector<std::string>& args, Milliseconds timeout, std::string* error) {
  // The link is resolved in the child, which at that moment still runs the same executable. The
  // child also sees this text as its argv[0].
  std::string exe = "/proc/self/exe";
  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of all, which must stay unchanged until the spawn has been
  // made.
  for (std::string& arg : all) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  pid_t child = 0;
  int spawned = posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv.data(), environ);
  if (spawned != 0) {
    *error = "posix_spawn failed: " + std::string(std::strerror(spawned));
    return -1;
  }
  int status = 0;
  pid_t ended = 0;
  // waitpid gives 0 while the child runs, its id once it has ended and -1 on failure, so any value
  // but 0 stops the polling. WaitUntil's result is not needed, since ended tells the three cases
  // apart.
  WaitUntil([&] {
    ended = waitpid(child, &status, WNOHANG);
    return ended != 0;
  }, timeout, 5ms);
  if (ended == 0) {
    kill(child, SIGKILL);
    // Collects the killed child, which would otherwise stay in the process table as a zombie.
    waitpid(child, &status, 0);
    *error = "the child process did not end in time";
    return -1;
  }
  if (ended < 0) {
    *error = "waitpid failed";
    return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  *error = "the child process died of signal " + std::to_string(WTERMSIG(status));
  // Follows the shells' convention: a child that died of signal 11 gives 139. *error is set as
  // well, to tell this from a plain exit with 139.
  return 128 + WTERMSIG(status);
}

#endif

}  // namespace wsb_test
