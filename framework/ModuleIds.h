// Every module id a result code can carry (bits 19..12), with the error numbers each one owns.
#pragma once

#include <cstdint>

// Numbers 0x001-0x1FF are a module's own, listed in its error header; a module or program that
// carries an IPC transport or connects to one ("IPC" below) also makes the transport's numbers,
// 0x201-0x2FF, listed in components/ipc/IpcErrors.h.
constexpr std::uint32_t ModuleNumbersFirst = 0x001;
constexpr std::uint32_t ModuleNumbersLast = 0x1FF;
constexpr std::uint32_t IpcNumbersFirst = 0x201;
constexpr std::uint32_t IpcNumbersLast = 0x2FF;

// kvcode names each id by the word before the colon of its comment (the module's or program's
// file name), and gives it the numbers of every error header that names the id.
constexpr std::uint32_t AgentModuleId = 0x06;        // KvAgent: framework/ResultCode.h
constexpr std::uint32_t CodeLogModuleId = 0x18;      // CodeLog: CodeLogErrors.h
constexpr std::uint32_t TransmitModuleId = 0x40;     // Transmit: TransmitErrors.h, IPC
constexpr std::uint32_t DispatchModuleId = 0x50;     // Dispatch: IPC only
constexpr std::uint32_t WorkerModuleId = 0x90;       // worker: WorkerAnswers.h, IPC
constexpr std::uint32_t RelayClientModuleId = 0x91;  // relayclient: IPC only
constexpr std::uint32_t TestClientModuleId = 0x92;   // test-client: IPC only (tests, benches)
constexpr std::uint32_t UtilityModuleId = 0xA8;      // Utility: UtilityErrors.h
