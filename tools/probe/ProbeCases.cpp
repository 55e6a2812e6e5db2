// The probe's code-page, profile, file and handle cases.
#include "tools/probe/ProbeCases.h"

#include <stdint.h>
#include <string.h>

namespace kv::probe {
namespace {

// Builds the four tables of cases for text conversion, profiles, files and event handles. Entries
// run in table order, so some rely on files that an earlier entry left in g_directory. The helpers
// prepare files or handles, make the probed call and turn its answer into a Result. Clean-up and
// text building can change the last error, so a helper with more to do reads it straight after the
// call and hands it to Done, which sets it again for the caller.
std::wstring PathOf(const wchar_t* name) { return g_directory + name; }

// The temporary path lives until CreateFileW returns, so the pointer from c_str() holds for the
// whole call. Failure is INVALID_HANDLE_VALUE, not null.
HANDLE OpenFile(const wchar_t* name, DWORD access, DWORD share, DWORD disposition) {
  return CreateFileW(PathOf(name).c_str(), access, share, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Sets a case's starting content. CREATE_ALWAYS drops what an earlier run left, and strlen keeps
// the terminator out of the file. The handle must be closed before returning, since its share mode
// of 0 would refuse the opens that follow.
void WriteWhole(const wchar_t* name, const char* bytes) {
  HANDLE file = OpenFile(name, GENERIC_WRITE, 0, CREATE_ALWAYS);
  DWORD written = 0;
  WriteFile(file, bytes, static_cast<DWORD>(strlen(bytes)), &written, nullptr);
  CloseHandle(file);
}

// The file's bytes, or "missing".
std::string ReadWhole(const wchar_t* name) {
  // Sharing reading and writing keeps this open from being refused over another handle's access,
  // though that handle's own share mode still applies.
  HANDLE file = OpenFile(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) return "missing";
  char buffer[512];
  DWORD got = 0;
  ReadFile(file, buffer, sizeof buffer, &got, nullptr);
  CloseHandle(file);
  // At most the first 512 bytes are seen. An empty file gives "-" from Bytes, which keeps it apart
  // from "missing".
  return Bytes(buffer, got);
}

// The capacity must be 0 to 16, the size of the buffer. At 0 the call gets a null buffer and is
// asked for the size needed, and the text is "-". Otherwise every unit up to the capacity is
// printed, written or not: "a\xC3\xA9" with length -1 and capacity 4 gives 0061,00e9,0000,0023.
Result ToWide(UINT codePage, DWORD flags, const char* text, int length, int capacity) {
  wchar_t buffer[16];
  // Units the call leaves alone show as 0023, so a partial write can be seen.
  for (wchar_t& unit : buffer) unit = L'#';
  int result =
      MultiByteToWideChar(codePage, flags, text, length, capacity > 0 ? buffer : nullptr, capacity);
  DWORD error = GetLastError();
  return Done(result, Wide(buffer, capacity > 0 ? static_cast<size_t>(capacity) : 0), error);
}

// The reverse of ToWide, with the same limit of 16 and the same '#' fill, here 23 in hex. The last
// two arguments stay null because UTF-8 accepts neither a default character nor a used flag.
Result ToBytes(UINT codePage, DWORD flags, const wchar_t* text, int length, int capacity) {
  char buffer[16];
  memset(buffer, '#', sizeof buffer);
  int result = WideCharToMultiByte(codePage, flags, text, length, capacity > 0 ? buffer : nullptr,
                                   capacity, nullptr, nullptr);
  DWORD error = GetLastError();
  return Done(result, Bytes(buffer, capacity > 0 ? static_cast<size_t>(capacity) : 0), error);
}

const wchar_t kLoneSurrogate[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};

// The size counts wide characters and must not exceed 32. The whole buffer is printed, not just
// the text up to the first NUL, because a null section asks for a list of names with a NUL after
// each. "dflt" in the output means the key was not found.
Result ReadProfile(const wchar_t* section, const wchar_t* key, const wchar_t* file, DWORD size) {
  wchar_t buffer[32];
  for (wchar_t& unit : buffer) unit = L'#';
  DWORD result =
      GetPrivateProfileStringW(section, key, L"dflt", buffer, size, PathOf(file).c_str());
  DWORD error = GetLastError();
  return Done(result, Wide(buffer, size), error);
}

// A write or read of the profile while another handle holds the file with that share mode.
Result ProfileAgainstHolder(const wchar_t* file, DWORD access, DWORD share, bool write) {
  WriteWhole(file, "[A]\r\nk=1\r\n");
  // WriteWhole has closed its own handle by now, so the modes given here decide what the profile
  // call meets.
  HANDLE holder = OpenFile(file, access, share, OPEN_EXISTING);
  Result result;
  if (write) {
    BOOL done = WritePrivateProfileStringW(L"A", L"k", L"2", PathOf(file).c_str());
    // A write has no text of its own, so its output starts with "/" and the file's bytes follow.
    result = Result{done, ""};
  } else {
    result = ReadProfile(L"A", L"k", file, 8);
  }
  // On the read path this is the error that ReadProfile's Done has just set again.
  DWORD error = GetLastError();
  // The holder has to go before ReadWhole, which a share mode of 0 would otherwise turn away as
  // "missing".
  CloseHandle(holder);
  return Done(result.value, result.out + "/" + ReadWhole(file), error);
}

// Windows checks sharing both ways: the second access against the first share mode, and the first
// access against the second share mode. In file.share.second-denies-first the first handle shares
// everything but holds write access, which the second handle's FILE_SHARE_READ does not allow.
Result SecondOpen(const wchar_t* file, DWORD access1, DWORD share1, DWORD access2, DWORD share2) {
  WriteWhole(file, "x");
  HANDLE first = OpenFile(file, access1, share1, OPEN_EXISTING);
  HANDLE second = OpenFile(file, access2, share2, OPEN_EXISTING);
  DWORD error = GetLastError();
  bool opened = second != INVALID_HANDLE_VALUE;
  if (opened) CloseHandle(second);
  CloseHandle(first);
  return Done(opened, "", error);
}

// A profile written by its bare file name: what the Windows directory then holds under that name.
Result BareProfileName() {
  BOOL done = WritePrivateProfileStringW(L"A", L"k", L"bare", L"KvProbeBare.ini");
  DWORD error = GetLastError();
  wchar_t directory[MAX_PATH];
  UINT length = GetWindowsDirectoryW(directory, MAX_PATH);
  std::wstring path = std::wstring(directory, length) + kvPathSeparator + L"KvProbeBare.ini";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  std::string out = "missing";
  if (file != INVALID_HANDLE_VALUE) {
    char buffer[64];
    DWORD got = 0;
    ReadFile(file, buffer, sizeof buffer, &got, nullptr);
    CloseHandle(file);
    out = Bytes(buffer, got);
  }
  return Done(done, out, error);
}

}  // namespace

const std::vector<Case>& CodePageCases() {
  static const std::vector<Case> cases = {
      {"mb.size", [] { return ToWide(CP_UTF8, 0, "abc", -1, 0); }},
      {"mb.fits", [] { return ToWide(CP_UTF8, 0, "a\xC3\xA9", -1, 4); }},
      {"mb.small", [] { return ToWide(CP_UTF8, 0, "abc", -1, 2); }},
      {"mb.minus2", [] { return ToWide(CP_UTF8, 0, "ab", -2, 4); }},
      {"mb.zero-length", [] { return ToWide(CP_UTF8, 0, "ab", 0, 4); }},
      {"mb.ill-formed", [] { return ToWide(CP_UTF8, 0, "a\xC3", 2, 4); }},
      {"mb.ill-formed.err-flag",
       [] { return ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xC3", 2, 4); }},
      {"mb.utf8.precomposed", [] { return ToWide(CP_UTF8, MB_PRECOMPOSED, "a", -1, 4); }},
      {"mb.acp.precomposed", [] { return ToWide(CP_ACP, MB_PRECOMPOSED, "a", -1, 4); }},
      {"mb.acp.precomposed-composite",
       [] { return ToWide(CP_ACP, MB_PRECOMPOSED | MB_COMPOSITE, "a", -1, 4); }},
      {"mb.cp1252", [] { return ToWide(1252, 0, "a", -1, 4); }},
      {"mb.cp-unknown", [] { return ToWide(12345, 0, "a", -1, 4); }},
      {"wc.size", [] { return ToBytes(CP_UTF8, 0, L"a\u00e9", -1, 0); }},
      {"wc.fits", [] { return ToBytes(CP_UTF8, 0, L"a\u00e9", -1, 4); }},
      {"wc.small.half-char", [] { return ToBytes(CP_UTF8, 0, L"a\u00e9b", 3, 2); }},
      {"wc.small.whole-char", [] { return ToBytes(CP_UTF8, 0, L"a\u00e9b", 3, 3); }},
      {"wc.minus5", [] { return ToBytes(CP_UTF8, 0, L"ab", -5, 4); }},
      {"wc.surrogate", [] { return ToBytes(CP_UTF8, 0, kLoneSurrogate, 3, 8); }},
      {"wc.surrogate.err-flag",
       [] { return ToBytes(CP_UTF8, WC_ERR_INVALID_CHARS, kLoneSurrogate, 3, 8); }},
      {"wc.acp.err-flag", [] { return ToBytes(CP_ACP, WC_ERR_INVALID_CHARS, L"a", 1, 8); }},
      {"wc.utf8.used-default",
       [] {
         // ToBytes passes null for the used flag, so this case makes the call itself to send one.
         char buffer[8];
         BOOL used = FALSE;
         int result = WideCharToMultiByte(CP_UTF8, 0, L"a", 1, buffer, 8, nullptr, &used);
         return Result{result, ""};
       }},
  };
  return cases;
}

const std::vector<Case>& ProfileCases() {
  static const std::vector<Case> cases = {
      {"profile.bare-name.write", BareProfileName},
      {"profile.bare-name.read",
       [] {
         wchar_t buffer[8] = {};
         DWORD result =
             GetPrivateProfileStringW(L"A", L"k", L"dflt", buffer, 8, L"KvProbeBare.ini");
         DWORD error = GetLastError();
         return Done(result, Wide(buffer, result), error);
       }},
      {"profile.write.null-file",
       [] {
         return Result{WritePrivateProfileStringW(L"KvProbe", L"k", L"v", nullptr), ""};
       }},
      {"profile.write.empty-file",
       [] {
         return Result{WritePrivateProfileStringW(L"A", L"k", L"v", L""), ""};
       }},
      {"profile.write.null-section",
       [] {
         return Result{WritePrivateProfileStringW(nullptr, L"k", L"v", PathOf(L"p0.ini").c_str()),
                       ""};
       }},
      {"profile.write.new",
       [] {
         BOOL done =
             WritePrivateProfileStringW(L"Install", L"Service", L"-5", PathOf(L"p1.ini").c_str());
         DWORD error = GetLastError();
         return Done(done, ReadWhole(L"p1.ini"), error);
       }},
      {"profile.delete-key.missing-file",
       [] {
         BOOL done =
             WritePrivateProfileStringW(L"Install", L"Service", nullptr, PathOf(L"p2.ini").c_str());
         DWORD error = GetLastError();
         return Done(done, ReadWhole(L"p2.ini"), error);
       }},
      {"profile.delete-section.missing-file",
       [] {
         BOOL done =
             WritePrivateProfileStringW(L"Install", nullptr, nullptr, PathOf(L"p3.ini").c_str());
         DWORD error = GetLastError();
         return Done(done, ReadWhole(L"p3.ini"), error);
       }},
      {"profile.read.missing-file", [] { return ReadProfile(L"A", L"k", L"none.ini", 8); }},
      {"profile.read.crlf",
       [] {
         WriteWhole(L"p4.ini", "[A]\r\nk = v1 \r\n[B]\r\nk=v2\r\n");
         return ReadProfile(L"B", L"k", L"p4.ini", 8);
       }},
      {"profile.read.cr-only",
       [] {
         WriteWhole(L"p5.ini", "[A]\rk=v1\r[B]\rk=v2\r");
         return ReadProfile(L"B", L"k", L"p5.ini", 8);
       }},
      {"profile.read.lf-only",
       [] {
         WriteWhole(L"p6.ini", "[A]\nk=v1\n[B]\nk=v2\n");
         return ReadProfile(L"B", L"k", L"p6.ini", 8);
       }},
      {"profile.read.cut", [] { return ReadProfile(L"A", L"k", L"p4.ini", 2); }},
      {"profile.read.sections", [] { return ReadProfile(nullptr, nullptr, L"p4.ini", 12); }},
      {"profile.write.holder-shares-rw",
       [] {
         return ProfileAgainstHolder(L"s1.ini", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     true);
       }},
      {"profile.write.holder-shares-read",
       [] { return ProfileAgainstHolder(L"s2.ini", GENERIC_READ, FILE_SHARE_READ, true); }},
      {"profile.read.holder-shares-none",
       [] { return ProfileAgainstHolder(L"s3.ini", GENERIC_READ, 0, false); }},
      {"profile.read.holder-shares-read",
       [] { return ProfileAgainstHolder(L"s4.ini", GENERIC_READ, FILE_SHARE_READ, false); }},
  };
  return cases;
}

// The first case creates f1.bin, and the exists, open-always and truncate cases need it there, so
// their order matters. CREATE_NEW also needs a directory where no earlier run has left f1.bin.
const std::vector<Case>& FileCases() {
  static const std::vector<Case> cases = {
      {"file.create-new",
       [] {
         HANDLE file = OpenFile(L"f1.bin", GENERIC_WRITE, 0, CREATE_NEW);
         DWORD error = GetLastError();
         CloseHandle(file);
         return Done(file != INVALID_HANDLE_VALUE, "", error);
       }},
      {"file.create-new.exists",
       [] {
         return Result{OpenFile(L"f1.bin", GENERIC_WRITE, 0, CREATE_NEW) != INVALID_HANDLE_VALUE,
                       ""};
       }},
      {"file.open-always.exists",
       [] {
         HANDLE file = OpenFile(L"f1.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_ALWAYS);
         // OPEN_ALWAYS reports ERROR_ALREADY_EXISTS as the last error even when it succeeds, so
         // the error matters here beside a valid handle.
         DWORD error = GetLastError();
         CloseHandle(file);
         return Done(file != INVALID_HANDLE_VALUE, "", error);
       }},
      {"file.open-existing.missing",
       [] {
         return Result{
             OpenFile(L"none.bin", GENERIC_READ, 0, OPEN_EXISTING) != INVALID_HANDLE_VALUE, ""};
       }},
      {"file.missing-directory",
       [] {
         // The absent part is the directory, not just the file, which Windows reports with a
         // different error from file.open-existing.missing.
         std::wstring name = std::wstring(L"nodir") + kvPathSeparator + L"x.bin";
         return Result{
             OpenFile(name.c_str(), GENERIC_READ, 0, OPEN_EXISTING) != INVALID_HANDLE_VALUE, ""};
       }},
      {"file.truncate-existing.read-only",
       [] {
         // TRUNCATE_EXISTING calls for write access, which GENERIC_READ lacks.
         return Result{
             OpenFile(L"f1.bin", GENERIC_READ, 0, TRUNCATE_EXISTING) != INVALID_HANDLE_VALUE, ""};
       }},
      {"file.share.read-read",
       [] {
         return SecondOpen(L"f2.bin", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ);
       }},
      {"file.share.read-none",
       [] {
         return SecondOpen(L"f3.bin", GENERIC_READ, 0, GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE);
       }},
      {"file.share.writer-after-read-share",
       [] {
         // The second handle shares both ways, so a sharing refusal can come only from the first
         // handle's missing FILE_SHARE_WRITE.
         return SecondOpen(L"f4.bin", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE);
       }},
      {"file.share.second-denies-first",
       [] {
         return SecondOpen(L"f5.bin", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           GENERIC_READ, FILE_SHARE_READ);
       }},
      {"file.share.no-access-first",
       [] { return SecondOpen(L"f6.bin", 0, 0, GENERIC_READ | GENERIC_WRITE, 0); }},
      {"file.share.all",
       [] {
         return SecondOpen(L"f7.bin", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE);
       }},
      {"file.create-always.refused-keeps-bytes",
       [] {
         // CREATE_ALWAYS empties a file it manages to open. If 6b656570, the hex of "keep", is
         // still there afterwards, the refusal came before any truncation.
         WriteWhole(L"f8.bin", "keep");
         HANDLE holder = OpenFile(L"f8.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
         HANDLE file =
             OpenFile(L"f8.bin", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS);
         DWORD error = GetLastError();
         if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
         CloseHandle(holder);
         return Done(file != INVALID_HANDLE_VALUE, ReadWhole(L"f8.bin"), error);
       }},
  };
  return cases;
}

namespace {

// WaitForSingleObject's answer on a new unnamed event.
Result WaitOnNewEvent(BOOL manualReset, BOOL signalled, DWORD milliseconds) {
  HANDLE event = CreateEventW(nullptr, manualReset, signalled, nullptr);
  // CreateEventW may have changed the last error, so it is set again and the number reported
  // belongs to the wait.
  SetLastError(16962);
  // An event signalled at creation answers WAIT_OBJECT_0, which is 0. One left unsignalled answers
  // WAIT_TIMEOUT, 258, once the milliseconds are up.
  DWORD result = WaitForSingleObject(event, milliseconds);
  DWORD error = GetLastError();
  CloseHandle(event);
  return Done(result, "", error);
}

}  // namespace

const std::vector<Case>& HandleCases() {
  static const std::vector<Case> cases = {
      {"event.unnamed",
       [] {
         HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
         DWORD error = GetLastError();
         CloseHandle(event);
         return Done(event != nullptr, "", error);
       }},
      {"event.empty-name",
       [] {
         HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"");
         DWORD error = GetLastError();
         if (event != nullptr) CloseHandle(event);
         return Done(event != nullptr, "", error);
       }},
      {"event.named",
       [] {
         HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"KvProbeEvent");
         DWORD error = GetLastError();
         if (event != nullptr) CloseHandle(event);
         return Done(event != nullptr, "", error);
       }},
      {"wait.signalled", [] { return WaitOnNewEvent(TRUE, TRUE, 0); }},
      {"wait.timeout", [] { return WaitOnNewEvent(FALSE, FALSE, 10); }},
      {"wait.closed-handle",
       [] {
         HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
         CloseHandle(event);
         SetLastError(16962);
         return Result{static_cast<long long>(WaitForSingleObject(event, 0)), ""};
       }},
      {"wait.tag-bits",
       [] {
         HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
         HANDLE tagged = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
         SetLastError(16962);
         DWORD result = WaitForSingleObject(tagged, 0);
         DWORD error = GetLastError();
         CloseHandle(event);
         return Done(result, "", error);
       }},
      {"close.tag-bits",
       [] {
         HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
         HANDLE tagged = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 3);
         BOOL set = SetEvent(tagged);
         SetLastError(16962);
         BOOL closed = CloseHandle(tagged);
         DWORD error = GetLastError();
         BOOL again = CloseHandle(event);
         return Done(closed, "set=" + std::to_string(set) + ",again=" + std::to_string(again),
                     error);
       }},
      {"close.twice",
       [] {
         HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
         CloseHandle(event);
         SetLastError(16962);
         return Result{CloseHandle(event), ""};
       }},
  };
  return cases;
}

}  // namespace kv::probe
