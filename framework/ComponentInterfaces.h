// The binary interface between the agent and its component modules, shared by both sides.
// Everything here crosses a module boundary and is fixed: class names in the global namespace
// (the run-time type check compares them across modules), virtual slot order (Release in slot 0,
// placeholders where a slot is not ours to use, no virtual destructors), 32-bit integers and
// wide strings as const wchar_t*.
#pragma once

#include <cstdint>
#include <type_traits>

#include "framework/ResultCode.h"
#include "platform/Win32.h"

constexpr std::uint32_t KvCreatorVersion = 0x00010000;

constexpr std::uint32_t LogInterfaceId = 0x1800;
constexpr std::uint32_t ProductExInterfaceId = 0xA803;
constexpr std::uint32_t ServiceInterfaceId = 0x4002;
constexpr std::uint32_t TransmitInterfaceId = 0x4000;
constexpr std::uint32_t DispatchInterfaceId = 0x5000;
constexpr std::uint32_t AuthorityInterfaceId = 0x7800;

// Delivered data goes to this callback; context is the pointer given to ITransmit::Open.
typedef ResultCode (*ReceiveCallback)(void* context, const void* data, std::uint32_t size,
                                      void* reply, std::uint32_t* replySize);

class ILog {
 public:
  virtual void Release() = 0;  // slot 0, never called by the agent: the logger lives forever
  virtual void Reserved1() = 0;
  virtual void Reserved2() = 0;
  virtual void Reserved3() = 0;
  virtual void Reserved4() = 0;
  virtual void Reserved5() = 0;
  // Slot 6. format follows the Windows wide conventions ("%s" wide, "%S" 8-bit).
  virtual void Write(std::uint32_t level, std::uint32_t moduleTag, const wchar_t* format, ...) = 0;

 protected:
  ~ILog() = default;
};

class IProductEx {
 public:
  virtual void Release() = 0;  // slot 0
  virtual void Reserved1() = 0;
  virtual void Reserved2() = 0;
  virtual void Reserved3() = 0;
  virtual void Reserved4() = 0;
  virtual void Reserved5() = 0;
  virtual void Reserved6() = 0;
  virtual void Reserved7() = 0;
  virtual void Reserved8() = 0;
  virtual void Reserved9() = 0;
  virtual void Reserved10() = 0;
  virtual void Reserved11() = 0;
  virtual void Reserved12() = 0;
  virtual void Reserved13() = 0;
  virtual ResultCode ReportResult(ResultCode code) = 0;  // slot 14

 protected:
  ~IProductEx() = default;
};

class IAuthority {
 public:
  virtual void Release() = 0;  // slot 0
  virtual void Reserved1() = 0;
  virtual void Reserved2() = 0;
  virtual void Reserved3() = 0;
  virtual void Reserved4() = 0;
  virtual void Reserved5() = 0;
  virtual void Reserved6() = 0;
  // Slot 7. On success *process is an open handle of a running process of that image name
  // (compared without regard to case), which the caller closes.
  virtual ResultCode OpenProcessByName(HANDLE* process, const wchar_t* imageName) = 0;

 protected:
  ~IAuthority() = default;
};

class IService {
 public:
  virtual void Release() = 0;  // slot 0
  virtual void Reserved1() = 0;
  virtual void Reserved2() = 0;
  virtual void Reserved3() = 0;
  virtual ResultCode IsInstalled(const wchar_t* serviceName) = 0;  // slot 4
  virtual void Reserved5() = 0;
  virtual ResultCode Install(const wchar_t* serviceName, const wchar_t* displayName,
                             const wchar_t* executablePath, const wchar_t* description) = 0;
  virtual ResultCode Uninstall(const wchar_t* serviceName) = 0;     // slot 7
  virtual ResultCode Start(const wchar_t* serviceName) = 0;         // slot 8
  virtual ResultCode Stop(const wchar_t* serviceName) = 0;          // slot 9
  virtual ResultCode OpenEventLog(const wchar_t* serviceName) = 0;  // slot 10
  // Slot 11: one event-log entry; the agent passes at most one insertion string and 0, 0.
  virtual void ReportEvent(std::uint32_t type, std::uint32_t messageId, const wchar_t* insertion,
                           std::uint32_t category, std::uint32_t dataSize) = 0;

 protected:
  ~IService() = default;
};

class ITransmit {
 public:
  virtual void Release() = 0;  // slot 0: also ends an open transport
  virtual void Reserved1() = 0;
  virtual void Reserved2() = 0;
  virtual void Reserved3() = 0;
  // Slot 4. Mode 1 relays: deliveries reach callback(context, ...). Mode 0: one client
  // connection to the worker's command endpoint. reserved is always 0.
  virtual ResultCode Open(std::uint32_t mode, ReceiveCallback callback, void* context,
                          std::uint32_t reserved) = 0;
  // Slot 5. Once Close (or Release) has returned, no callback runs any more.
  virtual ResultCode Close() = 0;
  // Slot 6. reply may be data itself; *replySize is the reply capacity in, the reply length out.
  virtual ResultCode Send(const void* data, std::uint32_t size, void* reply,
                          std::uint32_t* replySize) = 0;

 protected:
  ~ITransmit() = default;
};

class IKvCreator {
 public:
  virtual void Release() = 0;  // slot 0
  virtual void Reserved1() = 0;
  virtual void Reserved2() = 0;
  virtual void Reserved3() = 0;

 protected:
  ~IKvCreator() = default;
};

template <class T>
class CKvBaseCreator : public IKvCreator {
 public:
  virtual std::uint32_t GetInterfaceId() = 0;  // slot 4
  // Slot 5: a reference that belongs to the caller and outlives this creator; may be null.
  virtual T* GetInterface() = 0;

 protected:
  ~CKvBaseCreator() = default;
};

// A virtual destructor would take slots of its own; a code crosses as 32 bits.
static_assert(!std::has_virtual_destructor_v<ILog> && !std::has_virtual_destructor_v<IProductEx> &&
              !std::has_virtual_destructor_v<IAuthority> &&
              !std::has_virtual_destructor_v<IService> &&
              !std::has_virtual_destructor_v<ITransmit> &&
              !std::has_virtual_destructor_v<IKvCreator>);
static_assert(sizeof(ResultCode) == 4);

// Exported by every component module under this name, with C linkage.
typedef std::uint32_t (*KvCreateObjectFn)(std::uint32_t version, std::uint32_t interfaceId,
                                          IKvCreator** creator);
constexpr const char* KvCreateObjectName = "KvCreateObject";
