// Module loading: where a name is looked for, one module per file with a load count, and the
// Windows error codes for what goes wrong.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Win32.h"
#include "tests/unit/platform/PlatformTestSupport.h"

namespace {

using kv::test::ExecutableDirectory;
using kv::test::ScratchDirectory;

// Loads a small test module by bare name, full path and relative path, and checks which file is
// picked, how long it stays mapped and which error a failed load leaves. The helpers look at a
// module from several sides: the path it reports, the number its exported function returns and, by
// asking dlopen directly, whether its file is still mapped. The DLL directory and the default
// search places are settings of the whole process, so the fixture clears the first after each
// test, and the test that changes the second sets it again at its end.
constexpr char kModule[] = "PlatformTestModulePlain.dll";
constexpr char kUnresolvedModule[] = "PlatformTestModuleUnresolved.dll";

// The returned length leaves out the terminating NUL, and it is 0 on failure, so a dead module
// gives an empty string.
std::wstring ModulePath(HMODULE module) {
  wchar_t buffer[4096];
  DWORD length = GetModuleFileNameW(module, buffer, 4096);
  return std::wstring(buffer, length);
}

// Gives -1 when the export is not found, which cannot be mistaken for the 42 the tests expect. The
// step through void* avoids a direct cast between unrelated function pointer types.
int Answer(HMODULE module) {
  FARPROC proc = GetProcAddress(module, "KvTestModuleAnswer");
  auto answer = reinterpret_cast<int (*)()>(reinterpret_cast<void*>(proc));
  return answer ? answer() : -1;
}

// RTLD_NOLOAD returns a handle only if the file is already mapped, and that handle counts as a
// reference. Without the dlclose the check itself would keep the library mapped.
bool IsMapped(const std::string& path) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (library) dlclose(library);
  return library != nullptr;
}

// A copy is a separate file, so it loads as a module of its own. copy_file throws if the target
// exists already.
void CopyModule(const std::string& to) {
  std::filesystem::copy_file(ExecutableDirectory() + "/" + kModule, to);
}

class Module : public testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early, so a scratch directory that is gone does not
  // stay in the search for later tests.
  void TearDown() override { SetDllDirectoryW(nullptr); }
};

TEST_F(Module, BareNameLoadsFromTheExecutablesDirectory) {
  HMODULE module = LoadLibraryA(kModule);
  ASSERT_NE(module, nullptr) << GetLastError();
  EXPECT_EQ(Answer(module), 42);
  EXPECT_EQ(ModulePath(module), kv::test::Wide(ExecutableDirectory() + "/" + kModule));
  EXPECT_TRUE(FreeLibrary(module));
}

// Three loads of one file give one handle with a count of three: two frees leave it usable and the
// third unmaps it. Name, path and wide name must all lead to the same entry.
TEST_F(Module, SameFileIsOneModuleCountedUntilTheLastFree) {
  std::string fullPath = ExecutableDirectory() + "/" + kModule;
  HMODULE byName = LoadLibraryA(kModule);
  HMODULE byPath = LoadLibraryA(fullPath.c_str());
  HMODULE byWideName = LoadLibraryW(kv::test::Wide(kModule).c_str());
  ASSERT_NE(byName, nullptr);
  EXPECT_EQ(byPath, byName);
  EXPECT_EQ(byWideName, byName);

  EXPECT_TRUE(FreeLibrary(byName));
  EXPECT_TRUE(FreeLibrary(byName));
  EXPECT_EQ(Answer(byName), 42);  // one load is left
  EXPECT_TRUE(IsMapped(fullPath));
  EXPECT_TRUE(FreeLibrary(byName));
  // Asks the system loader, so a module that is merely forgotten by its handle but still mapped
  // would fail here.
  EXPECT_FALSE(IsMapped(fullPath));

  SetLastError(0);
  EXPECT_FALSE(FreeLibrary(byName));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(byName, "KvTestModuleAnswer"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(byName, nullptr, 0), 0u);

  HMODULE reloaded = LoadLibraryA(kModule);  // a fresh load is a fresh module
  ASSERT_NE(reloaded, nullptr);
  EXPECT_EQ(Answer(reloaded), 42);
  SetLastError(0);
  // The old handle must stay dead although the same file is loaded again; otherwise a late free
  // would take away the new owner's module.
  EXPECT_FALSE(FreeLibrary(byName));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(FreeLibrary(reloaded));
}

TEST_F(Module, BareNameIsSearchedInTheDllDirectoryAfterTheExecutables) {
  ScratchDirectory directory;
  // This name exists only in the scratch directory, while the next copy shares its name with the
  // module beside the executable. The first shows that the directory is searched, the second that
  // it comes later.
  CopyModule(directory.File("Elsewhere.dll"));
  CopyModule(directory.File(kModule));

  SetLastError(0);
  EXPECT_EQ(LoadLibraryA("Elsewhere.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

  ASSERT_TRUE(SetDllDirectoryW(kv::test::Wide(directory.path()).c_str()));
  HMODULE elsewhere = LoadLibraryA("Elsewhere.dll");
  ASSERT_NE(elsewhere, nullptr) << GetLastError();
  EXPECT_EQ(ModulePath(elsewhere), kv::test::Wide(directory.File("Elsewhere.dll")));
  EXPECT_EQ(Answer(elsewhere), 42);
  HMODULE shadowed = LoadLibraryA(kModule);
  ASSERT_NE(shadowed, nullptr);
  EXPECT_EQ(ModulePath(shadowed), kv::test::Wide(ExecutableDirectory() + "/" + kModule));
  EXPECT_TRUE(FreeLibrary(elsewhere));
  EXPECT_TRUE(FreeLibrary(shadowed));

  ASSERT_TRUE(SetDllDirectoryW(nullptr));
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA("Elsewhere.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

// Where each of three bare names lies: beside the executable, in the SetDllDirectoryW directory,
// in the system directory (the platform library's, build/bin).
struct SearchCase {
  DWORD flags;
  // Expected outcome for the three names, in the order of kNames below. The row for
  // APPLICATION_DIR with SYSTEM32, for example, finds the first and third name but not the second.
  bool besideExecutable, inDllDirectory, inSystemDirectory;
};

TEST_F(Module, DefaultDllDirectoriesChooseThePlacesSearched) {
  ScratchDirectory directory;
  CopyModule(directory.File("Elsewhere.dll"));
  ASSERT_TRUE(SetDllDirectoryW(kv::test::Wide(directory.path()).c_str()));
  const SearchCase kCases[] = {
      {LOAD_LIBRARY_SEARCH_APPLICATION_DIR, true, false, false},
      {LOAD_LIBRARY_SEARCH_USER_DIRS, false, true, false},
      {LOAD_LIBRARY_SEARCH_SYSTEM32, false, false, true},
      {LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32, true, false, true},
      {LOAD_LIBRARY_SEARCH_DEFAULT_DIRS, true, true, true},
  };
  for (const SearchCase& row : kCases) {
    SCOPED_TRACE(row.flags);
    // Each call replaces the earlier choice and does not add to it: the second row must no longer
    // find the module that the first row found.
    ASSERT_TRUE(SetDefaultDllDirectories(row.flags));
    const std::pair<const char*, bool> kNames[] = {{kModule, row.besideExecutable},
                                                   {"Elsewhere.dll", row.inDllDirectory},
                                                   {"DbgHelp.dll", row.inSystemDirectory}};
    for (const auto& [name, found] : kNames) {
      SCOPED_TRACE(name);
      SetLastError(0);
      HMODULE module = LoadLibraryA(name);
      EXPECT_EQ(module != nullptr, found);
      // Freed at once, so that no module left loaded by one row can answer the search of a later
      // one.
      if (module) EXPECT_TRUE(FreeLibrary(module));
      if (!found) EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    }
  }
  // A name with a directory is taken as it is, whatever the places.
  ASSERT_TRUE(SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32));
  // The scratch directory is not among the places now in force, so only the path itself can lead
  // to this file.
  HMODULE byPath = LoadLibraryA(directory.File("Elsewhere.dll").c_str());
  EXPECT_NE(byPath, nullptr);
  if (byPath) FreeLibrary(byPath);
  // Refused flags change nothing; the last choice stays.
  for (DWORD refused :
       {0x0u, 0x100u /* DLL_LOAD_DIR */, 0x8u, LOAD_LIBRARY_SEARCH_SYSTEM32 | 0x1u}) {
    SCOPED_TRACE(refused);
    SetLastError(0);
    // One bad bit spoils the whole set: SYSTEM32 with 0x1 is refused although SYSTEM32 alone was
    // accepted above.
    EXPECT_FALSE(SetDefaultDllDirectories(refused));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // The module lies beside the executable, so failing to find it shows that the SYSTEM32 choice is
  // still in force.
  EXPECT_EQ(LoadLibraryA(kModule), nullptr);
  // The standard order here is these two places, which the rest of this program expects.
  ASSERT_TRUE(SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                                       LOAD_LIBRARY_SEARCH_USER_DIRS));
}

TEST_F(Module, RelativePathIsTakenFromTheCurrentDirectory) {
  ScratchDirectory directory;
  CopyModule(directory.File("Relative.dll"));
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::create_directory(directory.File("sub"));
  std::filesystem::current_path(directory.File("sub"));
  // Built from the directory as the system reports it, with links resolved. From /tmp/d/sub it
  // gives /tmp/d/Relative.dll, so the module must report a path without the "./../".
  std::string expected = std::filesystem::current_path().parent_path().string() + "/Relative.dll";
  HMODULE module = LoadLibraryA("./../Relative.dll");
  // Put back before the first assertion, so a failure cannot leave later tests in a directory that
  // is about to be removed.
  std::filesystem::current_path(previous);
  ASSERT_NE(module, nullptr) << GetLastError();
  EXPECT_EQ(ModulePath(module), kv::test::Wide(expected));
  EXPECT_TRUE(FreeLibrary(module));
}

struct LoadFailureCase {
  const char* what;
  std::string name;
  DWORD error;
};

TEST_F(Module, LoadFailuresGiveTheWindowsCodes) {
  ScratchDirectory directory;
  std::ofstream(directory.File("Text.dll")) << "not a module\n";
  std::ofstream(directory.File("Empty.dll"));
  CopyModule(directory.File("OtherMachine.dll"));
  {
    // The inner block closes the stream, which flushes the patched bytes before the file is
    // loaded.
    std::fstream patch(directory.File("OtherMachine.dll"),
                       std::ios::in | std::ios::out | std::ios::binary);
    char machine[2];
    patch.seekg(18).read(machine, 2);  // e_machine, little-endian
    const char x86_64[2] = {0x3E, 0}, aarch64[2] = {static_cast<char>(0xB7), 0};
    // Writes whichever machine this build is not: 0x3E (x86-64) becomes 0xB7 (AArch64), and
    // anything else becomes 0x3E. The rest of the file stays a valid module, so the machine is the
    // only reason to refuse it.
    patch.seekp(18).write(machine[0] == x86_64[0] ? aarch64 : x86_64, 2);
  }
  // A name that leads to no regular file, a directory included, counts as not found, while a file
  // that exists but cannot be a module is a bad format. libc.so.6 must fail although the system
  // loader could find it, since bare names are looked up only in the chosen places.
  const LoadFailureCase kCases[] = {
      {"missing file", "NoSuchModule.dll", ERROR_MOD_NOT_FOUND},
      {"missing path", "/nonexistent/directory/Module.dll", ERROR_MOD_NOT_FOUND},
      {"system library by bare name", "libc.so.6", ERROR_MOD_NOT_FOUND},
      {"directory", directory.path(), ERROR_MOD_NOT_FOUND},
      {"empty name", "", ERROR_MOD_NOT_FOUND},
      {"text file", directory.File("Text.dll"), ERROR_BAD_EXE_FORMAT},
      {"empty file", directory.File("Empty.dll"), ERROR_BAD_EXE_FORMAT},
      {"module of another machine", directory.File("OtherMachine.dll"), ERROR_BAD_EXE_FORMAT},
      {"import nobody exports", kUnresolvedModule, ERROR_PROC_NOT_FOUND},
  };
  for (const LoadFailureCase& row : kCases) {
    SCOPED_TRACE(row.what);
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA(row.name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), row.error);
  }
  SetLastError(0);
  // Kept out of the table because a std::string cannot be built from a null pointer. Its code
  // differs from that of the empty name.
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(Module, OnlyTheModulesOwnExportsAreFound) {
  HMODULE module = LoadLibraryA(kModule);
  ASSERT_NE(module, nullptr);
  // malloc and _Znwm (operator new) come from the runtime libraries. A plain dlsym also searches a
  // module's dependencies and could return them, so the lookup has to tell whose symbol it found.
  for (const char* name : {"KvTestModuleMissing", "malloc", "_Znwm", ""}) {
    SCOPED_TRACE(name);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, name), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  }
  SetLastError(0);
  // Windows takes a name pointer with such a small value as an ordinal, so it must not be read as
  // a string.
  EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCSTR>(uintptr_t{1})), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(Module, ModuleHandlesAreNotKernelHandles) {
  HMODULE module = LoadLibraryA(kModule);
  ASSERT_NE(module, nullptr);
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(module));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The refused CloseHandle must not have unloaded the module or used up its one load.
  EXPECT_EQ(Answer(module), 42);
  EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
