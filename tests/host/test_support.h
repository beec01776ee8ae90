// What the integration tests need besides the library: the servers' environment, deadlines, a
// watchdog for calls that must not hang, a plain HTTP GET for the servers' control requests, the
// process's thread count, and running this executable again as a child process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wsb_test {

using namespace std::chrono_literals;
using Milliseconds = std::chrono::milliseconds;

// Whether this Windows program runs under Wine (false elsewhere).
bool RunningUnderWine();

// Whether the library under test talks through Wine's WinHTTP: under Wine with the test DLL whose
// binding is fixed to WinHTTP, which the suites' "_winhttp" runs load and announce with
// WSB_BINDING=winhttp. The shipped DLL uses its own client under Wine and behaves as the Linux
// library does there.
bool OnWinesWinHttp();

// An environment variable, or "" when unset.
std::string Env(const char* name);
// An environment variable as a port number, or 0 when unset or not a number.
int EnvPort(const char* name);

// Polls condition until it holds or the deadline passes; returns its last value.
bool WaitUntil(const std::function<bool()>& condition, Milliseconds deadline, Milliseconds step = 2ms);

// Ends the whole process (no unload notifications, no atexit) with a message when the scope it
// guards has not been left within the limit: a call that hangs must fail the run, not stall it.
class HangGuard {
 public:
  HangGuard(std::string what, Milliseconds limit);
  ~HangGuard();
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

 private:
  unsigned long long id_;  // this guard's entry with the process's one watchdog thread
};

// Exits the process at once with code, without unloading anything (the watchdog's way out).
[[noreturn]] void TerminateNow(int code);

// What the test program is doing now, shown when it crashes or hangs.
void SetStep(const std::string& step);

// Makes a crash end the process at once with a message (under Wine: instead of starting a
// debugger that waits forever).
void ReportCrashes();

// GET http://127.0.0.1:port/path; the response body, or "" with *error set. Bounded by timeout.
std::string HttpGet(int port, const std::string& path, Milliseconds timeout, std::string* error);

// The number of threads this process has now, or -1 when it cannot be told. On Windows without
// the threads this program started itself (see test_support.cpp).
int ThreadCount();
// Every thread of this process (Toolhelp32 snapshot on Windows, /proc/self/task on Linux).
int ProcessThreadCount();
#if defined(_WIN32)
// Handles (to wait on and to ask for the exit code; the caller closes them) of this process's
// threads whose start address lies in module.
std::vector<void*> OpenThreadsStartedIn(const void* module);
// The same for the threads whose start address is start.
std::vector<void*> OpenThreadsStartedAt(const void* start);
#endif
// This process's threads with what is known of them (Windows: start address and module), for
// failure messages.
std::string DescribeThreads();

// The processor time (user and kernel) each thread of this process has used so far, by thread
// id: GetThreadTimes on Windows (Wine reads it from /proc, in clock ticks), the scheduler's own
// figure in nanoseconds on Linux. A thread that has not run since the last look shows the same.
std::map<unsigned long, std::chrono::nanoseconds> ThreadCpuTimes();

// How many thread-local storage slots (TlsAlloc) the process could still take; -1 where the
// platform has no such limit.
int FreeTlsSlots();

// The handles (Windows) or file descriptors (elsewhere) the process holds, each with what it is:
// the object type on Windows, the link target elsewhere. Wine 8.0's GetProcessHandleCount always
// says 0, so on Windows the handle table is probed.
std::map<unsigned long, std::string> ProcessHandles();
// How many of them there are.
int OpenHandleCount();

// Runs this same executable with args and waits at most timeout for it to end. Returns its exit
// code, or -1 when it had to be killed (timed out) or could not be started (*error tells).
int RunSelf(const std::vector<std::string>& args, Milliseconds timeout, std::string* error);

}  // namespace wsb_test
