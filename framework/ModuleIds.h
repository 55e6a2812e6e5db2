// Every module id a result code can carry (bits 19..12), with the error numbers each one owns.
#pragma once

#include <cstdint>

// Numbers 0x001-0x1FF are a module's own, listed in its error header; a module that carries an
// IPC transport (Transmit, Dispatch) also makes the transport's numbers, 0x201-0x2FF, listed in
// components/ipc/IpcErrors.h.
constexpr std::uint32_t ModuleNumbersFirst = 0x001;
constexpr std::uint32_t ModuleNumbersLast = 0x1FF;
constexpr std::uint32_t IpcNumbersFirst = 0x201;
constexpr std::uint32_t IpcNumbersLast = 0x2FF;

constexpr std::uint32_t AgentModuleId = 0x06;        // KvAgent: framework/ResultCode.h
constexpr std::uint32_t CodeLogModuleId = 0x18;      // components/CodeLog/CodeLogErrors.h
constexpr std::uint32_t TransmitModuleId = 0x40;     // components/Transmit/TransmitErrors.h, IPC
constexpr std::uint32_t DispatchModuleId = 0x50;     // IPC only
constexpr std::uint32_t WorkerModuleId = 0x90;       // tools/worker/WorkerAnswers.h, IPC
constexpr std::uint32_t RelayClientModuleId = 0x91;  // tools/relay-client: IPC only
constexpr std::uint32_t TestClientModuleId = 0x92;   // the relay clients of tests and benchmarks
constexpr std::uint32_t UtilityModuleId = 0xA8;      // components/Utility/UtilityErrors.h
