// One fake component module, built under each module name. It serves exactly the interface ids
// of the module it stands in for (tests/fakes/ServedInterfaces.h), does what its control block
// says and reports every call to the test's journal.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "components/module/ModuleExport.h"
#include "framework/ComponentInterfaces.h"
#include "tests/fakes/FakeControl.h"
#include "tests/fakes/ServedInterfaces.h"

#ifndef FAKE_MODULE_NAME
#error "FAKE_MODULE_NAME names the module this fake stands in for"
#endif

namespace {

// Plays a component module under a test's direction. The test sets results and faults in this
// control block through KvFakeControl; KvCreateObject then hands out a creator for a served id,
// and its GetInterface makes the fake object. Creators and objects count their making and release
// here, and operations write their arguments to the journal. The objects share this one block and
// read it at each call, so a change also reaches those made earlier. Tests in another process use
// environment variables instead.
FakeControl g_control{};

void Journal(const std::wstring& entry) {
  // The text is a temporary that ends with this call, so a journal that keeps entries must copy
  // them. Without a journal they are dropped.
  if (g_control.journal != nullptr)
    g_control.journal((std::wstring(FAKE_MODULE_NAME L": ") + entry).c_str());
}

std::wstring Hex(std::uint32_t value) {
  wchar_t text[16];
  _snwprintf_s(text, 16, _TRUNCATE, L"0x%x", value);
  return text;
}

// A std::wstring must not be built from null, so null gets a visible text of its own.
std::wstring Text(const wchar_t* text) { return text != nullptr ? text : L"(null)"; }

bool Asked(const wchar_t* variable, const wchar_t* operation) {
  wchar_t asked[64] = {};
  DWORD length = GetEnvironmentVariableW(variable, asked, 64);
  // The call returns 0 for an unset variable, the length when the value fits, and the size needed
  // when it does not: 63 characters give 63 and are compared, 64 give 65 and are ignored.
  return length != 0 && length < 64 && _wcsicmp(asked, operation) == 0;
}

void WaitUntilNamedFileExists(const wchar_t* variable) {
  wchar_t path[512] = {};
  DWORD length = GetEnvironmentVariableW(variable, path, 512);
  if (length == 0 || length >= 512) return;
  while (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) Sleep(10);
}

// Volatile, so that the compiler must read it at each level and cannot reason about when the
// recursion ends. The stack runs out long before depth gets this far.
volatile int g_recursionLimit = 0x7FFFFFFF;

__attribute__((noinline)) int OverflowTheStack(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == g_recursionLimit) return 0;
  // The addition after the call keeps this from being a tail call, which could become a loop that
  // uses no stack. With at least 512 bytes a level, 8 MiB last for at most 16384 levels.
  return OverflowTheStack(depth + 1) + frame[0];
}

// A test in another process asks for a crash inside one operation through KV_FAKE_CRASH. The
// sanitizer would stop the null write before it faults; the crash handler is what is tested.
// KV_FAKE_THREAD_OVERFLOW: the operation starts a thread of its own that overflows its stack.
// Never inlined, so that a crash report's first frame names this function.
__attribute__((no_sanitize("undefined"), noinline)) void CrashIfAsked(const wchar_t* operation) {
  if (Asked(L"KV_FAKE_THREAD_OVERFLOW", operation)) {
    // join() keeps the operation from returning while the other thread runs into its overflow.
    std::thread([] { OverflowTheStack(0); }).join();
  }
  if (!Asked(L"KV_FAKE_CRASH", operation)) return;
  // The second volatile makes the compiler load the pointer instead of relying on its being null;
  // the first keeps the write itself.
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

// A test in another process sets an operation's result through KV_FAKE_RESULT=Operation=0xCODE.
ResultCode ResultAsked(const wchar_t* operation, ResultCode otherwise) {
  wchar_t asked[96] = {};
  DWORD length = GetEnvironmentVariableW(L"KV_FAKE_RESULT", asked, 96);
  if (length == 0 || length >= 96) return otherwise;
  const wchar_t* equals = std::wcschr(asked, L'=');
  // The lengths must agree too: for Start=0x5, an operation named StartAll would match in its
  // first five letters.
  if (equals == nullptr || std::wcslen(operation) != size_t(equals - asked) ||
      _wcsnicmp(asked, operation, size_t(equals - asked)) != 0) {
    return otherwise;
  }
  // Base 16 accepts the 0x prefix, so Start=0x5 makes Start return 5.
  return static_cast<ResultCode>(std::wcstoul(equals + 1, nullptr, 16));
}

// A scenario in another process holds the release of a relay transport through a file beside
// the executable, fake-release-hold, that gives milliseconds (no environment reaches a service
// under every service manager); once held, the release writes fake-release.marker beside it, so
// that a process that ends before its releases are done shows.
std::wstring BesideTheExecutable(const wchar_t* name) {
  wchar_t path[1024] = {};
  DWORD length = GetModuleFileNameW(nullptr, path, 1024);
  std::wstring directory(path, length < 1024 ? length : 0);
  directory.erase(directory.find_last_of(L"\\/") + 1);
  return directory + name;
}

void HoldReleaseIfAsked() {
  HANDLE hold =
      CreateFileW(BesideTheExecutable(L"fake-release-hold").c_str(), GENERIC_READ, FILE_SHARE_READ,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hold == INVALID_HANDLE_VALUE) return;
  char text[16] = {};
  DWORD got = 0;
  ReadFile(hold, text, sizeof text - 1, &got, nullptr);
  CloseHandle(hold);
  Sleep(static_cast<DWORD>(std::strtoul(text, nullptr, 10)));
  HANDLE marker = CreateFileW(BesideTheExecutable(L"fake-release.marker").c_str(), GENERIC_WRITE, 0,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker == INVALID_HANDLE_VALUE) return;
  const char done[] = "released after the hold\n";
  DWORD written = 0;
  WriteFile(marker, done, sizeof done - 1, &written, nullptr);
  CloseHandle(marker);
}

template <class Interface>
class Counted : public Interface {
 public:
  Counted() { ++g_control.interfacesMade; }
  void Release() override {
    ++g_control.interfaceReleases;
    // There is no reference count: one Release ends the object, and nothing may use it afterwards.
    delete this;
  }
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}

 protected:
  // Protected, so that outside code must go through Release; virtual, so that deleting from this
  // base also destroys the derived fake's members.
  virtual ~Counted() = default;
};

class FakeLog final : public Counted<ILog> {
 public:
  void Reserved4() override {}
  void Reserved5() override {}
  void Write(std::uint32_t level, std::uint32_t tag, const wchar_t* format, ...) override {
    wchar_t line[2048];
    va_list args;
    va_start(args, format);
    // A longer line is cut to 2047 characters and still journaled.
    _vsnwprintf_s(line, 2048, _TRUNCATE, format, args);
    va_end(args);
    Journal(L"Write(" + std::to_wstring(level) + L", " + Hex(tag) + L") " + line);
  }
};

class FakeProduct final : public Counted<IProductEx> {
 public:
  void Reserved4() override {}
  void Reserved5() override {}
  void Reserved6() override {}
  void Reserved7() override {}
  void Reserved8() override {}
  void Reserved9() override {}
  void Reserved10() override {}
  void Reserved11() override {}
  void Reserved12() override {}
  void Reserved13() override {}
  ResultCode ReportResult(ResultCode code) override {
    Journal(L"ReportResult(" + Hex(code) + L")");
    return g_control.reportResult;
  }
};

class FakeAuthority final : public Counted<IAuthority> {
 public:
  void Reserved4() override {}
  void Reserved5() override {}
  void Reserved6() override {}
  ResultCode OpenProcessByName(HANDLE* process, const wchar_t* imageName) override {
    Journal(L"OpenProcessByName(" + Text(imageName) + L")");
    // With lookupsBeforeFound at 2, the first two calls see 0 and 1 and find nothing; the third
    // goes on.
    if (g_control.lookups++ < g_control.lookupsBeforeFound) return kFakeProcessNotFound;
    // The unsignaled event is a real handle that the caller can wait on and must close, like that
    // of a running process. On failure *process is left alone.
    if (!IsFailure(g_control.openProcessByName))
      *process = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return g_control.openProcessByName;
  }
};

class FakeService final : public Counted<IService> {
 public:
  ResultCode IsInstalled(const wchar_t* name) override {
    return Call(L"IsInstalled(" + Text(name) + L")", g_control.isInstalled);
  }
  void Reserved5() override {}
  ResultCode Install(const wchar_t* name, const wchar_t* display, const wchar_t* path,
                     const wchar_t* description) override {
    return Call(L"Install(" + Text(name) + L", " + Text(display) + L", " + Text(path) + L", " +
                    Text(description) + L")",
                g_control.install);
  }
  ResultCode Uninstall(const wchar_t* name) override {
    return Call(L"Uninstall(" + Text(name) + L")", g_control.uninstall);
  }
  ResultCode Start(const wchar_t* name) override {
    return Call(L"Start(" + Text(name) + L")", g_control.start);
  }
  ResultCode Stop(const wchar_t* name) override {
    return Call(L"Stop(" + Text(name) + L")", g_control.stop);
  }
  ResultCode OpenEventLog(const wchar_t* name) override {
    return Call(L"OpenEventLog(" + Text(name) + L")", g_control.openEventLog);
  }
  void ReportEvent(std::uint32_t type, std::uint32_t id, const wchar_t* insertion,
                   std::uint32_t category, std::uint32_t dataSize) override {
    Journal(L"ReportEvent(" + std::to_wstring(type) + L", " + std::to_wstring(id) + L", " +
            Text(insertion) + L", " + std::to_wstring(category) + L", " +
            std::to_wstring(dataSize) + L")");
  }

 private:
  ResultCode Call(const std::wstring& entry, ResultCode result) {
    // Journaled before a crash can happen, so the journal names the call that crashed.
    Journal(entry);
    // The entry Start(abc) gives the operation Start, the name the environment variables are
    // matched against. A result set there wins over the control block's.
    const std::wstring operation = entry.substr(0, entry.find(L'('));
    CrashIfAsked(operation.c_str());
    return ResultAsked(operation.c_str(), result);
  }
};

class FakeTransmit final : public Counted<ITransmit> {
 public:
  ResultCode Open(std::uint32_t mode, ReceiveCallback callback, void* context,
                  std::uint32_t reserved) override {
    Journal(L"Open(" + std::to_wstring(mode) + (callback != nullptr ? L", callback" : L", null") +
            (context != nullptr ? L", context, " : L", null, ") + std::to_wstring(reserved) + L")");
    command_ = mode == 0;
    relay_ = mode == 1;
    HoldAt(FakeStep::Open);
    return g_control.open;
  }
  ResultCode Close() override {
    Journal(L"Close()");
    closed_ = true;
    if (g_control.closeDelayMs != 0) {
      Sleep(g_control.closeDelayMs);
      Journal(L"Close() returned");
    }
    return g_control.close;
  }
  ResultCode Send(const void* data, std::uint32_t size, void* reply,
                  std::uint32_t* replySize) override {
    ++inFlight_;
    Journal(L"Send(" + std::to_wstring(size) +
            (reply == data ? L", same buffer, " : L", other buffer, ") +
            std::to_wstring(replySize != nullptr ? *replySize : 0) + L")");
    HoldAt(FakeStep::Send);
    if (closed_) {
      --inFlight_;
      return kFakeClosed;
    }
    if (g_control.holdSends) {
      ++g_control.sendsHeld;
      while (g_control.holdSends) Sleep(1);
      --g_control.sendsHeld;
    }
    if (data != nullptr && size <= sizeof g_control.lastSent) {
      std::memcpy(g_control.lastSent, data, size);
      g_control.lastSentSize = size;
    }
    HoldAt(FakeStep::Reply);
    if (closed_) {
      --inFlight_;
      return kFakeClosed;
    }
    if (g_control.sendDelayMs != 0) Sleep(g_control.sendDelayMs);
    if (g_control.scribbleReply && reply != nullptr && replySize != nullptr) {
      std::memset(reply, 0xEE, *replySize);
      *replySize = 7;
    }
    --inFlight_;
    return g_control.send;
  }
  void Release() override {
    if (relay_) HoldReleaseIfAsked();
    // KV_FAKE_HOLD_RELEASE=PATH: a relay transport's Release waits until PATH exists, as one
    // whose threads take their time to end.
    if (!command_) WaitUntilNamedFileExists(L"KV_FAKE_HOLD_RELEASE");
    if (inFlight_ == 0) {
      Journal(L"Release()");
    } else {
      Journal(L"Release() during Send");
      while (inFlight_ != 0) Sleep(1);  // the fault is recorded; the object outlives the Send
    }
    Counted<ITransmit>::Release();
  }

 private:
  // A command connection told to wait at this step waits until the test lets it go, or, in its
  // Send, until it is closed.
  void HoldAt(FakeStep step) {
    if (!command_ || g_control.holdCommandAt != step) return;
    ++g_control.commandsHeld;
    while (g_control.holdCommandAt == step && !(step != FakeStep::Open && closed_)) Sleep(1);
    --g_control.commandsHeld;
  }

  std::atomic<int> inFlight_{0};
  std::atomic<bool> closed_{false};
  bool command_ = false;
  bool relay_ = false;
};

template <class T>
T* MakeInterface() {
  if (g_control.creatorFault == FakeCreatorFault::NullInterface) return nullptr;
  // if constexpr drops the branches for other interfaces, whose fakes would not convert to T*.
  if constexpr (std::is_same_v<T, ILog>) return new FakeLog;
  if constexpr (std::is_same_v<T, IProductEx>) return new FakeProduct;
  if constexpr (std::is_same_v<T, IAuthority>) return new FakeAuthority;
  if constexpr (std::is_same_v<T, IService>) return new FakeService;
  if constexpr (std::is_same_v<T, ITransmit>) return new FakeTransmit;
}

template <class T>
class FakeCreator final : public CKvBaseCreator<T> {
 public:
  explicit FakeCreator(std::uint32_t id) : id_(id) { ++g_control.creatorsMade; }
  void Release() override {
    ++g_control.creatorReleases;
    delete this;
  }
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}
  std::uint32_t GetInterfaceId() override {
    // With this fault a creator made for id 5 answers 6.
    return g_control.creatorFault == FakeCreatorFault::WrongId ? id_ + 1 : id_;
  }
  T* GetInterface() override { return MakeInterface<T>(); }

 private:
  // Private, so that a creator can end only through its own Release.
  ~FakeCreator() = default;
  std::uint32_t id_;
};

template <class T>
IKvCreator* NewCreator(std::uint32_t id) {
  return new FakeCreator<T>(id);
}

bool IsThisModule(const char* module) {
  const wchar_t* name = FAKE_MODULE_NAME;
  while (*module != '\0' && static_cast<wchar_t>(*module) == *name) ++module, ++name;
  return *module == '\0' && *name == L'\0';
}

bool Serves(std::uint32_t id) {
  for (const ServedInterface& served : kServedInterfaces) {
    if (served.id == id && IsThisModule(served.module)) return true;
  }
  return false;
}

[[maybe_unused]] IKvCreator* CreatorFor(std::uint32_t id) {
  if (!Serves(id)) return nullptr;
  if (g_control.creatorFault == FakeCreatorFault::WrongClass) {
    // The creator still answers with the right id but makes another interface: a log for the
    // product id, a product for the rest. Comparing ids alone does not reveal it.
    return id == ProductExInterfaceId ? NewCreator<ILog>(id) : NewCreator<IProductEx>(id);
  }
  switch (id) {
    case LogInterfaceId:
      return NewCreator<ILog>(id);
    case ProductExInterfaceId:
      return NewCreator<IProductEx>(id);
    case AuthorityInterfaceId:
      return NewCreator<IAuthority>(id);
    case ServiceInterfaceId:
      return NewCreator<IService>(id);
    case TransmitInterfaceId:
    case DispatchInterfaceId:
      // Two ids share this interface; the creator is given the one asked for and reports that one.
      return NewCreator<ITransmit>(id);
    default:
      return nullptr;
  }
}

}  // namespace

KV_MODULE_EXPORT FakeControl* KvFakeControl() { return &g_control; }

#ifndef FAKE_NO_EXPORT
KV_MODULE_EXPORT std::uint32_t KvCreateObject(std::uint32_t version, std::uint32_t id,
                                              IKvCreator** creator) {
  // A module's own work may leave the thread's last error behind it.
  if (g_control.factoryLastError != 0) SetLastError(g_control.factoryLastError);
  if (g_control.factoryResult != 0) {
    if (g_control.creatorDespiteResult && creator != nullptr) {
      // The caller must leave it alone, so the module lets it go when it is unloaded.
      static struct LeftBehind {
        std::vector<IKvCreator*> creators;
        ~LeftBehind() {
          for (IKvCreator* left : creators)
            if (left != nullptr) left->Release();
        }
      } leftBehind;
      leftBehind.creators.push_back(*creator = CreatorFor(id));
    }
    return g_control.factoryResult;
  }
  if (version != KvCreatorVersion || creator == nullptr) return 0x80070057;
  if (g_control.creatorFault == FakeCreatorFault::NullCreator) return 0;
  *creator = CreatorFor(id);
  return *creator != nullptr ? 0 : 0x80004002;
}
#endif
