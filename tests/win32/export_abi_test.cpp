// The DLL as a host loads it: plain names, stdcall stack clean-up, the idle state and the
// buffer rules, through LoadLibrary and GetProcAddress only.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orvanel_wsbridge32.h"

// Pushes the arguments right to left, calls the function, and returns how many bytes of the
// stack the callee removed; the stack is then restored whatever the callee did.
extern "C" int BytesRemovedByCallee(void* function, const unsigned* arguments, int count);
asm(R"(
    .text
    .globl _BytesRemovedByCallee
_BytesRemovedByCallee:
    pushl %ebp
    movl %esp, %ebp
    pushl %esi
    pushl %edi
    pushl %ebx
    movl 16(%ebp), %ecx
    movl 12(%ebp), %edx
    movl %esp, %esi
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%edx,%ecx,4)
    jmp 1b
2:  movl %esp, %edi
    call *8(%ebp)
    movl %esp, %eax
    subl %edi, %eax
    movl %esi, %esp
    popl %ebx
    popl %edi
    popl %esi
    popl %ebp
    ret
)");

namespace {

class LoadedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryW(L"Orvanel_WsBridge32.dll");
    ASSERT_NE(module_, nullptr) << "LoadLibrary failed: " << GetLastError();
  }
  // A connection's threads hold the library a moment past WsDisconnect and let it go on their
  // own, so the next test's LoadLibrary could still find this instance, with this test's state.
  // Each test therefore waits until the library has really gone.
  void TearDown() override {
    if (module_ == nullptr) return;
    FreeLibrary(module_);
    const ULONGLONG deadline = GetTickCount64() + 10000;
    while (GetModuleHandleW(L"Orvanel_WsBridge32.dll") != nullptr) {
      if (GetTickCount64() > deadline) {
        ADD_FAILURE() << "the library was still loaded 10 s after FreeLibrary";
        return;
      }
      Sleep(1);
    }
  }
  void* Function(const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(module_, name));
  }
  template <typename F>
  F* Typed(const char* name) {
    return reinterpret_cast<F*>(Function(name));
  }
  HMODULE module_ = nullptr;
};

struct CalleeCase {
  const char* name;
  int argumentCount;
  int removedBytes;
};

TEST_F(LoadedLibrary, EveryExportHasItsPlainNameAndRemovesItsOwnArguments) {
  static const wchar_t host[] = L"127.0.0.1";
  static const wchar_t path[] = L"/";
  static const wchar_t text[] = L"x";
  static char buffer[64];
  const unsigned connect[] = {reinterpret_cast<unsigned>(host), 1, reinterpret_cast<unsigned>(path), 0};
  const unsigned read[] = {reinterpret_cast<unsigned>(buffer), sizeof(buffer)};
  const unsigned send[] = {reinterpret_cast<unsigned>(text)};

  const struct {
    CalleeCase c;
    const unsigned* arguments;
  } cases[] = {
      {{"WsConnect", 4, 16}, connect},     {{"WsGetStatus", 0, 0}, nullptr},
      {{"WsHasMessages", 0, 0}, nullptr},  {{"WsReadMessage", 2, 8}, read},
      {{"WsSendMessage", 1, 4}, send},     {{"WsGetLastError", 2, 8}, read},
      {{"WsDisconnect", 0, 0}, nullptr},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.c.name);
    void* function = Function(entry.c.name);
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(BytesRemovedByCallee(function, entry.arguments, entry.c.argumentCount),
              entry.c.removedBytes);
    const std::string decorated =
        "_" + std::string(entry.c.name) + "@" + std::to_string(entry.c.removedBytes);
    EXPECT_EQ(Function(decorated.c_str()), nullptr) << decorated;
  }
}

TEST_F(LoadedLibrary, AFreshlyLoadedLibraryIsIdle) {
  char buffer[16];
  std::memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(Typed<int WSBRIDGE_CALL()>("WsGetStatus")(), WS_STATUS_DISCONNECTED);
  EXPECT_EQ(Typed<int WSBRIDGE_CALL()>("WsHasMessages")(), 0);
  EXPECT_EQ(Typed<int WSBRIDGE_CALL(char*, int)>("WsGetLastError")(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(sizeof(buffer), '\0'));
  EXPECT_EQ(Typed<int WSBRIDGE_CALL(char*, int)>("WsReadMessage")(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(Typed<int WSBRIDGE_CALL(const WsChar16*)>("WsSendMessage")(L"idle"), 0);
}

TEST_F(LoadedLibrary, BufferFunctionsHonourTheSizeTheHostGives) {
  for (const char* name : {"WsReadMessage", "WsGetLastError"}) {
    SCOPED_TRACE(name);
    auto* function = Typed<int WSBRIDGE_CALL(char*, int)>(name);
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(function(nullptr, 16), 0);
    EXPECT_EQ(function(buffer, 0), 0);
    EXPECT_EQ(function(buffer, -1), 0);
    EXPECT_EQ(std::string(buffer, 4), "####") << "bad arguments leave the buffer untouched";
    EXPECT_EQ(function(buffer, 1), 0);
    EXPECT_EQ(std::string(buffer, 4), std::string("\0###", 4)) << "size 1 writes one NUL";
  }
}

// Takes the whole free address space but one small hole, so that no allocation of more than the
// hole can be made, until it is destroyed.
class AddressSpaceTaken {
 public:
  AddressSpaceTaken() {
    blocks_.reserve(std::size_t{1} << 16);  // 4 GiB in 64 KiB blocks: no growth once it is taken
    for (SIZE_T size = SIZE_T{256} << 20; size >= (SIZE_T{64} << 10); size /= 2) {
      while (void* block = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS)) blocks_.push_back(block);
    }
    // The hole: the last megabyte's worth of small blocks, for the library's own small needs.
    SIZE_T freed = 0;
    while (!blocks_.empty() && freed < (SIZE_T{1} << 20)) {
      VirtualFree(blocks_.back(), 0, MEM_RELEASE);
      blocks_.pop_back();
      freed += SIZE_T{64} << 10;
    }
  }
  ~AddressSpaceTaken() {
    for (void* block : blocks_) VirtualFree(block, 0, MEM_RELEASE);
  }
  AddressSpaceTaken(const AddressSpaceTaken&) = delete;
  AddressSpaceTaken& operator=(const AddressSpaceTaken&) = delete;

 private:
  std::vector<void*> blocks_;
};

// The library catches what its allocations throw: the host sees a failed connection, not the end
// of its process. (A DLL whose unwind tables were never registered ends the process here.)
TEST_F(LoadedLibrary, AConnectionWhoseSettingsCannotBeStoredFailsWithOutOfMemory) {
  const std::wstring path = L"/" + std::wstring(std::size_t{16} << 20, L'p');
  auto* connect = Typed<int WSBRIDGE_CALL(const WsChar16*, int, const WsChar16*, int)>("WsConnect");
  auto* status = Typed<int WSBRIDGE_CALL()>("WsGetStatus");
  auto* lastError = Typed<int WSBRIDGE_CALL(char*, int)>("WsGetLastError");
  int returned = 0;
  {
    AddressSpaceTaken taken;
    returned = connect(L"127.0.0.1", 1, path.c_str(), 0);
  }
  EXPECT_EQ(returned, 1);
  EXPECT_EQ(status(), WS_STATUS_FAILED);
  char text[64] = {};
  lastError(text, sizeof(text));
  EXPECT_STREQ(text, "Out of memory");
}

}  // namespace
