// The Win32 subset for POSIX hosts: the types, constants and calls that the agent and its
// components use, with the semantics a Windows program relies on (results, last-error codes,
// wait results). Everything here is implemented by the one shared library KvPlatform.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#define KV_PLATFORM_API __attribute__((visibility("default")))
#define WINAPI

extern "C" {

// ---- types --------------------------------------------------------------------------------
typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;  // 32 bits, as on Windows; "%lu" means 32 bits in our formatter too
typedef int32_t LONG;
typedef uint32_t UINT;
typedef uint32_t ULONG;
typedef uint64_t DWORD64;
typedef uint64_t ULONGLONG;
typedef size_t SIZE_T;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef wchar_t WCHAR;
typedef char CHAR;
typedef void* LPVOID;
typedef BYTE* LPBYTE;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef void* HANDLE;
typedef HANDLE HMODULE;
typedef HANDLE HINSTANCE;
typedef HANDLE SC_HANDLE;
typedef HANDLE SERVICE_STATUS_HANDLE;
typedef int32_t HRESULT;  // 32 bits, as on Windows
typedef int errno_t;
typedef intptr_t (*FARPROC)(void);

#define TRUE 1
#define FALSE 0
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu

// ---- last-error codes (the values Windows uses) --------------------------------------------
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_FORMAT 11L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_INVALID_LEVEL 124L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_FILE_TOO_LARGE 223L
#define ERROR_BAD_FILE_TYPE 222L
#define ERROR_NO_DATA 232L
#define ERROR_PIPE_NOT_CONNECTED 233L
#define ERROR_MORE_DATA 234L
#define ERROR_DIRECTORY 267L
#define ERROR_INVALID_ADDRESS 487L
#define ERROR_NOACCESS 998L
#define ERROR_INVALID_SERVICE_CONTROL 1052L
#define ERROR_SERVICE_REQUEST_TIMEOUT 1053L
#define ERROR_SERVICE_NO_THREAD 1054L
#define ERROR_SERVICE_DATABASE_LOCKED 1055L
#define ERROR_SERVICE_ALREADY_RUNNING 1056L
#define ERROR_INVALID_SERVICE_ACCOUNT 1057L
#define ERROR_SERVICE_DISABLED 1058L
#define ERROR_SERVICE_DOES_NOT_EXIST 1060L
#define ERROR_SERVICE_CANNOT_ACCEPT_CTRL 1061L
#define ERROR_SERVICE_NOT_ACTIVE 1062L
#define ERROR_FAILED_SERVICE_CONTROLLER_CONNECT 1063L
#define ERROR_EXCEPTION_IN_SERVICE 1064L
#define ERROR_DATABASE_DOES_NOT_EXIST 1065L
#define ERROR_SERVICE_SPECIFIC_ERROR 1066L
#define ERROR_PROCESS_ABORTED 1067L
#define ERROR_SERVICE_MARKED_FOR_DELETE 1072L
#define ERROR_SERVICE_EXISTS 1073L
#define ERROR_SERVICE_NEVER_STARTED 1077L
#define ERROR_DUPLICATE_SERVICE_NAME 1078L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_SHUTDOWN_IN_PROGRESS 1115L
#define ERROR_IO_DEVICE 1117L
#define ERROR_TIMEOUT 1460L
#define RPC_S_INVALID_NET_ADDR 1707L
#define ERROR_CANT_ACCESS_FILE 1920L

KV_PLATFORM_API DWORD GetLastError(void);
KV_PLATFORM_API void SetLastError(DWORD dwErrCode);

// ---- heaps -----------------------------------------------------------------------------------
#define HEAP_NO_SERIALIZE 0x00000001u
#define HEAP_GENERATE_EXCEPTIONS 0x00000004u
#define HEAP_ZERO_MEMORY 0x00000008u

// A heap handle is not a kernel handle: CloseHandle refuses it, as on Windows.
KV_PLATFORM_API HANDLE HeapCreate(DWORD flOptions, SIZE_T dwInitialSize, SIZE_T dwMaximumSize);
KV_PLATFORM_API BOOL HeapDestroy(HANDLE hHeap);
KV_PLATFORM_API LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
KV_PLATFORM_API BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
KV_PLATFORM_API HANDLE GetProcessHeap(void);

// ---- handles, events, waits, threads, processes ------------------------------------------------
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

#define SYNCHRONIZE 0x00100000u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// A closed or never-issued handle fails with ERROR_INVALID_HANDLE; it never reaches another object.
KV_PLATFORM_API BOOL CloseHandle(HANDLE hObject);
// Events are unnamed here: a name fails with ERROR_NOT_SUPPORTED.
KV_PLATFORM_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                    BOOL bInitialState, LPCWSTR lpName);
KV_PLATFORM_API BOOL SetEvent(HANDLE hEvent);
KV_PLATFORM_API BOOL ResetEvent(HANDLE hEvent);
// Events and process handles can be waited on; a process handle is signalled once it has exited.
KV_PLATFORM_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
KV_PLATFORM_API void Sleep(DWORD dwMilliseconds);
KV_PLATFORM_API DWORD GetCurrentProcessId(void);
KV_PLATFORM_API DWORD GetCurrentThreadId(void);
// Pseudo handles, valid in the calling process only, as on Windows.
KV_PLATFORM_API HANDLE GetCurrentProcess(void);
KV_PLATFORM_API HANDLE GetCurrentThread(void);
// A real process handle (a pidfd here) that CloseHandle closes.
KV_PLATFORM_API HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
KV_PLATFORM_API DWORD GetProcessId(HANDLE process);

// ---- modules ---------------------------------------------------------------------------------
// A bare file name is searched for in the executable's directory, then in the directory given to
// SetDllDirectoryW, and nowhere else; the file name is used exactly as given. Loading the same
// file again returns the same module and counts the load, as on Windows.
// SetDefaultDllDirectories replaces that order with the places its flags name, in Windows' order:
// the executable's directory, the SetDllDirectoryW directory, the system directory.
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200u
#define LOAD_LIBRARY_SEARCH_USER_DIRS 0x00000400u
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800u
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000u
KV_PLATFORM_API HMODULE LoadLibraryA(LPCSTR lpLibFileName);
KV_PLATFORM_API HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
KV_PLATFORM_API BOOL FreeLibrary(HMODULE hLibModule);
KV_PLATFORM_API FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
KV_PLATFORM_API BOOL SetDllDirectoryW(LPCWSTR lpPathName);
// No flag, or one outside the four above, fails with ERROR_INVALID_PARAMETER.
KV_PLATFORM_API BOOL SetDefaultDllDirectories(DWORD DirectoryFlags);
// Truncates as Windows does: nSize - 1 characters and a terminator, result nSize,
// last error ERROR_INSUFFICIENT_BUFFER. The executable's path when it is not valid UTF-8 fails
// with ERROR_NO_UNICODE_TRANSLATION: no wide name would lead back to it.
KV_PLATFORM_API DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
// The directory of the platform library itself, without a trailing separator.
KV_PLATFORM_API UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);
// The machine's own writable directory, where a bare profile file name is looked for:
// <service manager root>/windows (created mode 0700 when missing), without a trailing separator.
// 0 with the root's error when there is none.
KV_PLATFORM_API UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);
KV_PLATFORM_API DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);
// Milliseconds since the system started, from a clock that never goes back.
KV_PLATFORM_API ULONGLONG GetTickCount64(void);

// ---- files -----------------------------------------------------------------------------------
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define FILE_TYPE_UNKNOWN 0u
#define FILE_TYPE_DISK 1u
#define FILE_TYPE_CHAR 2u
#define FILE_TYPE_PIPE 3u

// Never waits for a peer: a FIFO opens at once (for writing without a reader it fails with
// ERROR_PIPE_NOT_CONNECTED). With FILE_FLAG_OPEN_REPARSE_POINT a final symbolic link is not
// followed; a POSIX link has no data of its own to open, so the call fails with
// ERROR_CANT_ACCESS_FILE and the link's target is not touched. A new file's mode is 0644, or
// what the security descriptor in lpSecurityAttributes grants.
KV_PLATFORM_API HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                   LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                   HANDLE hTemplateFile);
KV_PLATFORM_API BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                               LPDWORD lpNumberOfBytesWritten, void* lpOverlapped);
KV_PLATFORM_API BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                              LPDWORD lpNumberOfBytesRead, void* lpOverlapped);
KV_PLATFORM_API BOOL FlushFileBuffers(HANDLE hFile);
// FILE_TYPE_DISK for a regular file, FILE_TYPE_CHAR for a device, FILE_TYPE_PIPE for a FIFO or
// socket.
KV_PLATFORM_API DWORD GetFileType(HANDLE hFile);
// Cuts or extends the file at the handle's current position; needs write access.
KV_PLATFORM_API BOOL SetEndOfFile(HANDLE hFile);
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME;
typedef struct _BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;
// What the handle's file is: times in 100 ns since 1601 (creation 0 where the file system keeps
// none), the device as the volume serial number, the inode as the file index, the link count.
KV_PLATFORM_API BOOL GetFileInformationByHandle(HANDLE hFile,
                                                LPBY_HANDLE_FILE_INFORMATION lpFileInformation);
// The name's own attributes, a final symbolic link not followed (FILE_ATTRIBUTE_REPARSE_POINT);
// INVALID_FILE_ATTRIBUTES with the last error when there is nothing by that name.
KV_PLATFORM_API DWORD GetFileAttributesW(LPCWSTR lpFileName);

// ---- security descriptors
// ------------------------------------------------------------------------
typedef void* PSECURITY_DESCRIPTOR;
typedef void* HLOCAL;
#define SDDL_REVISION_1 1u
// The subset of the descriptor language that file creation here can honour: a DACL ("D:",
// optionally protected "D:P") of allow entries "(A;;RIGHTS;;;TRUSTEE)" with the rights FA, GA
// (read and write), FR, GR, FW, GW and the trustees OW (the owner), SY and BA (the system and
// administrators: root, who needs no bits), BU, AU and WD (every other user). Anything else
// fails with ERROR_INVALID_PARAMETER. Free the descriptor with LocalFree.
KV_PLATFORM_API BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(
    LPCWSTR StringSecurityDescriptor, DWORD StringSDRevision,
    PSECURITY_DESCRIPTOR* SecurityDescriptor, ULONG* SecurityDescriptorSize);
KV_PLATFORM_API HLOCAL LocalFree(HLOCAL hMem);

// Private-profile files: creates the file when missing, replaces one key's value (a null value
// deletes the key, a null key the section) and keeps every other section, key and comment. The
// file is replaced atomically, so a crash leaves the old or the new file, never half of one.
KV_PLATFORM_API BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName,
                                                LPCWSTR lpString, LPCWSTR lpFileName);
KV_PLATFORM_API DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName,
                                               LPCWSTR lpDefault, LPWSTR lpReturnedString,
                                               DWORD nSize, LPCWSTR lpFileName);

// ---- text ------------------------------------------------------------------------------------
#define CP_ACP 0u
#define CP_UTF8 65001u
#define MB_PRECOMPOSED 0x00000001u
#define MB_COMPOSITE 0x00000002u
#define MB_USEGLYPHCHARS 0x00000004u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_DISCARDNS 0x00000010u
#define WC_SEPCHARS 0x00000020u
#define WC_DEFAULTCHAR 0x00000040u
#define WC_ERR_INVALID_CHARS 0x00000080u
#define WC_COMPOSITECHECK 0x00000200u
#define WC_NO_BEST_FIT_CHARS 0x00000400u

// On POSIX hosts the "ANSI" code page is UTF-8.
KV_PLATFORM_API int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr,
                                        int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar);
KV_PLATFORM_API int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr,
                                        int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                                        LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar);

// Wide-string runtime with the Windows C runtime's contracts.
#define _TRUNCATE ((size_t)-1)
#define STRUNCATE 80
KV_PLATFORM_API int _wcsicmp(const wchar_t* a, const wchar_t* b);
KV_PLATFORM_API int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count);
KV_PLATFORM_API errno_t wcsncpy_s(wchar_t* dest, size_t destCount, const wchar_t* src,
                                  size_t count);
KV_PLATFORM_API errno_t wcsncat_s(wchar_t* dest, size_t destCount, const wchar_t* src,
                                  size_t count);
KV_PLATFORM_API errno_t strncpy_s(char* dest, size_t destCount, const char* src, size_t count);
KV_PLATFORM_API errno_t strncat_s(char* dest, size_t destCount, const char* src, size_t count);
// The one formatter, with the Windows wide conventions: "%s" wide, "%S" 8-bit (UTF-8), "%c"
// wide, "%C" 8-bit, "l" is 32 bits ("%lu" an unsigned 32-bit value), "ll"/"I64" 64 bits, "I"
// and "z" pointer-sized. Returns the characters written, or -1 when the text was cut to fit.
KV_PLATFORM_API int _snwprintf_s(wchar_t* buffer, size_t sizeOfBuffer, size_t count,
                                 const wchar_t* format, ...);
KV_PLATFORM_API int _vsnwprintf_s(wchar_t* buffer, size_t sizeOfBuffer, size_t count,
                                  const wchar_t* format, va_list args);

// ---- console control -------------------------------------------------------------------------
#define CTRL_C_EVENT 0u
#define CTRL_CLOSE_EVENT 2u
#define CTRL_SHUTDOWN_EVENT 6u

typedef BOOL (*PHANDLER_ROUTINE)(DWORD dwCtrlType);
// SIGINT, SIGHUP and SIGTERM arrive as CTRL_C_EVENT, CTRL_CLOSE_EVENT and CTRL_SHUTDOWN_EVENT on
// a thread of their own; handlers run newest first, and when all return FALSE the default
// action ends the process.
KV_PLATFORM_API BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)
#define ATTACH_PARENT_PROCESS ((DWORD)-1)
// A file handle for descriptor 0, 1 or 2; null when the process has none open there, as a
// Windows process without that standard handle. The handle is the layer's own (closing it leaves
// the descriptor open); INVALID_HANDLE_VALUE with ERROR_INVALID_PARAMETER for another number.
KV_PLATFORM_API HANDLE GetStdHandle(DWORD nStdHandle);
// A POSIX process has no console beyond its standard descriptors: always FALSE with
// ERROR_INVALID_HANDLE, as Windows answers when the parent has no console.
KV_PLATFORM_API BOOL AttachConsole(DWORD dwProcessId);

// ---- services: the process side --------------------------------------------------------------
#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020u

#define SERVICE_STOPPED 0x00000001u
#define SERVICE_START_PENDING 0x00000002u
#define SERVICE_STOP_PENDING 0x00000003u
#define SERVICE_RUNNING 0x00000004u
#define SERVICE_PAUSED 0x00000007u

#define SERVICE_ACCEPT_STOP 0x00000001u
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002u
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004u
#define SERVICE_ACCEPT_PARAMCHANGE 0x00000008u
#define SERVICE_ACCEPT_NETBINDCHANGE 0x00000010u
#define SERVICE_ACCEPT_HARDWAREPROFILECHANGE 0x00000020u
#define SERVICE_ACCEPT_POWEREVENT 0x00000040u
#define SERVICE_ACCEPT_SESSIONCHANGE 0x00000080u

#define SERVICE_CONTROL_STOP 0x00000001u
#define SERVICE_CONTROL_PAUSE 0x00000002u
#define SERVICE_CONTROL_CONTINUE 0x00000003u
#define SERVICE_CONTROL_INTERROGATE 0x00000004u
#define SERVICE_CONTROL_SHUTDOWN 0x00000005u
#define SERVICE_CONTROL_PARAMCHANGE 0x00000006u
#define SERVICE_CONTROL_NETBINDADD 0x00000007u
#define SERVICE_CONTROL_NETBINDREMOVE 0x00000008u
#define SERVICE_CONTROL_NETBINDENABLE 0x00000009u
#define SERVICE_CONTROL_NETBINDDISABLE 0x0000000Au
#define SERVICE_CONTROL_HARDWAREPROFILECHANGE 0x0000000Cu
#define SERVICE_CONTROL_POWEREVENT 0x0000000Du
#define SERVICE_CONTROL_SESSIONCHANGE 0x0000000Eu

#define PBT_APMQUERYSUSPEND 0x0000u
#define PBT_APMQUERYSUSPENDFAILED 0x0002u
#define WTS_SESSION_LOGON 0x5u
#define WTS_SESSION_LOGOFF 0x6u

typedef struct _SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

typedef void (*LPSERVICE_MAIN_FUNCTIONW)(DWORD dwNumServicesArgs, LPWSTR* lpServiceArgVectors);
typedef DWORD (*LPHANDLER_FUNCTION_EX)(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData,
                                       LPVOID lpContext);

typedef struct _SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
} SERVICE_TABLE_ENTRYW, *LPSERVICE_TABLE_ENTRYW;

// Without a service manager behind the process this fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, as on Windows.
KV_PLATFORM_API BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable);
KV_PLATFORM_API SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(
    LPCWSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc, LPVOID lpContext);
KV_PLATFORM_API BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus,
                                      LPSERVICE_STATUS lpServiceStatus);

// ---- services: the manager side --------------------------------------------------------------
#define SC_MANAGER_CONNECT 0x0001u
#define SC_MANAGER_CREATE_SERVICE 0x0002u
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004u
#define SC_MANAGER_ALL_ACCESS 0xF003Fu
#define SERVICE_QUERY_CONFIG 0x0001u
#define SERVICE_CHANGE_CONFIG 0x0002u
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_START 0x0010u
#define SERVICE_STOP 0x0020u
#define SERVICE_PAUSE_CONTINUE 0x0040u
#define SERVICE_INTERROGATE 0x0080u
#define SERVICE_USER_DEFINED_CONTROL 0x0100u
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008u
#define SERVICE_ALL_ACCESS 0xF01FFu
#define SC_MANAGER_LOCK 0x0008u
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010u
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020u
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define MAXIMUM_ALLOWED 0x02000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define SERVICE_KERNEL_DRIVER 0x00000001u
#define SERVICE_INTERACTIVE_PROCESS 0x00000100u

#define SERVICE_BOOT_START 0u
#define SERVICE_SYSTEM_START 1u
#define SERVICE_AUTO_START 2u
#define SERVICE_DEMAND_START 3u
#define SERVICE_DISABLED 4u
#define SERVICE_ERROR_NORMAL 1u
#define SERVICE_ERROR_CRITICAL 3u
#define SERVICE_CONFIG_DESCRIPTION 1u
#define SERVICE_CONFIG_FAILURE_ACTIONS 2u
#define SERVICE_CONFIG_PRESHUTDOWN_INFO 7u

typedef enum _SC_ACTION_TYPE {
  SC_ACTION_NONE = 0,
  SC_ACTION_RESTART = 1,
  SC_ACTION_REBOOT = 2,
  SC_ACTION_RUN_COMMAND = 3,
} SC_ACTION_TYPE;

typedef struct _SC_ACTION {
  SC_ACTION_TYPE Type;
  DWORD Delay;
} SC_ACTION, *LPSC_ACTION;

typedef struct _SERVICE_FAILURE_ACTIONSW {
  DWORD dwResetPeriod;
  LPWSTR lpRebootMsg;
  LPWSTR lpCommand;
  DWORD cActions;
  SC_ACTION* lpsaActions;
} SERVICE_FAILURE_ACTIONSW, *LPSERVICE_FAILURE_ACTIONSW;

typedef struct _SERVICE_DESCRIPTIONW {
  LPWSTR lpDescription;
} SERVICE_DESCRIPTIONW;

typedef struct _SERVICE_PRESHUTDOWN_INFO {
  DWORD dwPreshutdownTimeout;
} SERVICE_PRESHUTDOWN_INFO, *LPSERVICE_PRESHUTDOWN_INFO;

KV_PLATFORM_API SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName,
                                         DWORD dwDesiredAccess);
KV_PLATFORM_API SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName,
                                         LPCWSTR lpDisplayName, DWORD dwDesiredAccess,
                                         DWORD dwServiceType, DWORD dwStartType,
                                         DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                                         LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                                         LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                                         LPCWSTR lpPassword);
KV_PLATFORM_API SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName,
                                       DWORD dwDesiredAccess);
KV_PLATFORM_API BOOL DeleteService(SC_HANDLE hService);
KV_PLATFORM_API BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs,
                                   LPCWSTR* lpServiceArgVectors);
KV_PLATFORM_API BOOL ControlService(SC_HANDLE hService, DWORD dwControl,
                                    LPSERVICE_STATUS lpServiceStatus);
KV_PLATFORM_API BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);
KV_PLATFORM_API BOOL ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo);
// The structure first, then the strings and actions it points to, in one buffer.
KV_PLATFORM_API BOOL QueryServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPBYTE lpBuffer,
                                          DWORD cbBufSize, LPDWORD pcbBytesNeeded);
KV_PLATFORM_API BOOL CloseServiceHandle(SC_HANDLE hSCObject);

#define SERVICE_NO_CHANGE 0xFFFFFFFFu
#define SERVICE_ACTIVE 0x1u
#define SERVICE_INACTIVE 0x2u
#define SERVICE_STATE_ALL 0x3u
#define SERVICE_WIN32 0x30u

typedef struct _QUERY_SERVICE_CONFIGW {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPWSTR lpBinaryPathName;
  LPWSTR lpLoadOrderGroup;
  DWORD dwTagId;
  LPWSTR lpDependencies;
  LPWSTR lpServiceStartName;
  LPWSTR lpDisplayName;
} QUERY_SERVICE_CONFIGW, *LPQUERY_SERVICE_CONFIGW;

#define SC_STATUS_PROCESS_INFO 0u
typedef struct _SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
} SERVICE_STATUS_PROCESS, *LPSERVICE_STATUS_PROCESS;

typedef struct _ENUM_SERVICE_STATUSW {
  LPWSTR lpServiceName;
  LPWSTR lpDisplayName;
  SERVICE_STATUS ServiceStatus;
} ENUM_SERVICE_STATUSW, *LPENUM_SERVICE_STATUSW;

// The structure first, then its strings, in one buffer of at most 8 KiB, as on Windows; the
// group, the dependencies and the account are empty strings here (LocalSystem is the account).
KV_PLATFORM_API BOOL QueryServiceConfigW(SC_HANDLE hService,
                                         LPQUERY_SERVICE_CONFIGW lpServiceConfig, DWORD cbBufSize,
                                         LPDWORD pcbBytesNeeded);
// SERVICE_NO_CHANGE and null strings leave a field as it is. Only the start type, the image
// path and the display name can change here: any other field given fails with
// ERROR_INVALID_PARAMETER. A display name that another service has as its name or display name
// fails with ERROR_DUPLICATE_SERVICE_NAME.
KV_PLATFORM_API BOOL ChangeServiceConfigW(SC_HANDLE hService, DWORD dwServiceType,
                                          DWORD dwStartType, DWORD dwErrorControl,
                                          LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                                          LPDWORD lpdwTagId, LPCWSTR lpDependencies,
                                          LPCWSTR lpServiceStartName, LPCWSTR lpPassword,
                                          LPCWSTR lpDisplayName);
// QueryServiceStatus with the service's process id (0 while no process of it runs); level
// SC_STATUS_PROCESS_INFO only.
KV_PLATFORM_API BOOL QueryServiceStatusEx(SC_HANDLE hService, DWORD InfoLevel, LPBYTE lpBuffer,
                                          DWORD cbBufSize, LPDWORD pcbBytesNeeded);
// Every service in name order whose state is of dwServiceState (SERVICE_ACTIVE: not stopped).
// The entries first, then their names; ERROR_MORE_DATA with *pcbBytesNeeded when they do not
// all fit (no entry is returned then: this manager has no resume handles, *lpResumeHandle is set
// to 0 when given).
KV_PLATFORM_API BOOL EnumServicesStatusW(SC_HANDLE hSCManager, DWORD dwServiceType,
                                         DWORD dwServiceState, LPENUM_SERVICE_STATUSW lpServices,
                                         DWORD cbBufSize, LPDWORD pcbBytesNeeded,
                                         LPDWORD lpServicesReturned, LPDWORD lpResumeHandle);

// ---- event log -------------------------------------------------------------------------------
#define EVENTLOG_SUCCESS 0x0000u
#define EVENTLOG_ERROR_TYPE 0x0001u
#define EVENTLOG_WARNING_TYPE 0x0002u
#define EVENTLOG_INFORMATION_TYPE 0x0004u
#define EVENTLOG_AUDIT_SUCCESS 0x0008u
#define EVENTLOG_AUDIT_FAILURE 0x0010u

KV_PLATFORM_API HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
KV_PLATFORM_API BOOL DeregisterEventSource(HANDLE hEventLog);
KV_PLATFORM_API BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID,
                                  void* lpUserSid, WORD wNumStrings, DWORD dwDataSize,
                                  LPCWSTR* lpStrings, LPVOID lpRawData);

// ---- unhandled exceptions --------------------------------------------------------------------
#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_MAXIMUM_PARAMETERS 15
#define EXCEPTION_NONCONTINUABLE 0x1u

#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006u
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Du
#define EXCEPTION_FLT_DIVIDE_BY_ZERO 0xC000008Eu
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090u
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u
#define EXCEPTION_INT_OVERFLOW 0xC0000095u
#define EXCEPTION_PRIV_INSTRUCTION 0xC0000096u
#define EXCEPTION_STACK_OVERFLOW 0xC00000FDu
#define EXCEPTION_DATATYPE_MISALIGNMENT 0x80000002u
#define EXCEPTION_BREAKPOINT 0x80000003u
#define STATUS_FATAL_APP_EXIT 0x40000015u

typedef struct _EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  struct _EXCEPTION_RECORD* ExceptionRecord;
  void* ExceptionAddress;
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
} EXCEPTION_RECORD, *PEXCEPTION_RECORD;

// The x86-64 register context, 1232 bytes, in the layout that minidump readers expect.
typedef struct alignas(16) _CONTEXT {
  DWORD64 P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
  DWORD ContextFlags;
  DWORD MxCsr;
  WORD SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
  DWORD EFlags;
  DWORD64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  DWORD64 Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
  DWORD64 R8, R9, R10, R11, R12, R13, R14, R15;
  DWORD64 Rip;
  BYTE FltSave[512];  // the FXSAVE area
  BYTE VectorRegister[26 * 16];
  DWORD64 VectorControl;
  DWORD64 DebugControl, LastBranchToRip, LastBranchFromRip, LastExceptionToRip,
      LastExceptionFromRip;
} CONTEXT, *PCONTEXT;

#define CONTEXT_AMD64 0x00100000u
#define CONTEXT_CONTROL (CONTEXT_AMD64 | 0x1u)
#define CONTEXT_INTEGER (CONTEXT_AMD64 | 0x2u)
#define CONTEXT_SEGMENTS (CONTEXT_AMD64 | 0x4u)
#define CONTEXT_FLOATING_POINT (CONTEXT_AMD64 | 0x8u)
#define CONTEXT_FULL (CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT)

typedef struct _EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  PCONTEXT ContextRecord;
} EXCEPTION_POINTERS, *PEXCEPTION_POINTERS;

typedef LONG (*LPTOP_LEVEL_EXCEPTION_FILTER)(EXCEPTION_POINTERS* ExceptionInfo);
// SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on any thread become one call of the filter, on an
// alternate stack. EXCEPTION_EXECUTE_HANDLER ends the process at once, without a core dump, with
// the exit status that stands for the exception code (its low byte, e.g. 5 for 0xC0000005);
// any other answer lets the signal's default action follow. A crash while the filter runs ends
// the process the same way, without calling the filter again.
KV_PLATFORM_API LPTOP_LEVEL_EXCEPTION_FILTER
SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER lpTopLevelExceptionFilter);

// ---- debug help (DbgHelp.dll in the system directory, loaded at run time) ---------------------
// The enumerators beyond MiniDumpNormal give the type the range of every flag combination.
typedef enum _MINIDUMP_TYPE {
  MiniDumpNormal = 0x00000000,
  MiniDumpWithDataSegs = 0x00000001,
  MiniDumpWithFullMemory = 0x00000002,
  MiniDumpValidTypeFlags = 0x01ffffff
} MINIDUMP_TYPE;

#pragma pack(push, 4)
typedef struct _MINIDUMP_EXCEPTION_INFORMATION {
  DWORD ThreadId;
  PEXCEPTION_POINTERS ExceptionPointers;
  BOOL ClientPointers;
} MINIDUMP_EXCEPTION_INFORMATION, *PMINIDUMP_EXCEPTION_INFORMATION;
#pragma pack(pop)

typedef struct _MINIDUMP_USER_STREAM_INFORMATION* PMINIDUMP_USER_STREAM_INFORMATION;
typedef struct _MINIDUMP_CALLBACK_INFORMATION* PMINIDUMP_CALLBACK_INFORMATION;

// ---- the program entry ---------------------------------------------------------------------
// Every executable built with the KvPlatformEntry library provides this instead of main().
int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);

}  // extern "C"

// The layer calls the unhandled-exception filter on the crashing thread's alternate signal stack,
// which has room for it after a stack overflow too: nothing is installed (false), and the filter
// handles the overflow as any crash.
using KvStackOverflowHandler = BOOL (*)(EXCEPTION_POINTERS* pointers);
inline bool kvOnStackOverflow(KvStackOverflowHandler) { return false; }
static_assert(sizeof(CONTEXT) == 1232, "the x86-64 context has the size readers recognise");
static_assert(sizeof(MINIDUMP_EXCEPTION_INFORMATION) == 16,
              "4-byte packed, as the writer reads it");
