// Internal to the platform layer: a thread's registers as the x86-64 CONTEXT that Windows code
// and minidump readers expect. Header-only so that DbgHelp.dll and tests share it.
#pragma once

#include <string.h>
#include <ucontext.h>

#include "platform/Win32.h"

namespace kv::platform {

// Async-signal-safe. Fills every field the ucontext holds (integer and control registers,
// segments, EFLAGS, MXCSR and the FXSAVE area); the debug and vector-extension fields stay 0.
inline void ContextFromUcontext(const ucontext_t& uc, CONTEXT* context) {
  memset(context, 0, sizeof(*context));
  const greg_t* r = uc.uc_mcontext.gregs;
  context->ContextFlags = CONTEXT_FULL | CONTEXT_SEGMENTS;
  context->Rax = static_cast<DWORD64>(r[REG_RAX]);
  context->Rcx = static_cast<DWORD64>(r[REG_RCX]);
  context->Rdx = static_cast<DWORD64>(r[REG_RDX]);
  context->Rbx = static_cast<DWORD64>(r[REG_RBX]);
  context->Rsp = static_cast<DWORD64>(r[REG_RSP]);
  context->Rbp = static_cast<DWORD64>(r[REG_RBP]);
  context->Rsi = static_cast<DWORD64>(r[REG_RSI]);
  context->Rdi = static_cast<DWORD64>(r[REG_RDI]);
  context->R8 = static_cast<DWORD64>(r[REG_R8]);
  context->R9 = static_cast<DWORD64>(r[REG_R9]);
  context->R10 = static_cast<DWORD64>(r[REG_R10]);
  context->R11 = static_cast<DWORD64>(r[REG_R11]);
  context->R12 = static_cast<DWORD64>(r[REG_R12]);
  context->R13 = static_cast<DWORD64>(r[REG_R13]);
  context->R14 = static_cast<DWORD64>(r[REG_R14]);
  context->R15 = static_cast<DWORD64>(r[REG_R15]);
  context->Rip = static_cast<DWORD64>(r[REG_RIP]);
  context->EFlags = static_cast<DWORD>(r[REG_EFL]);

  // The signal frame keeps cs, gs, fs and (since Linux 4.8, flagged) ss; ds and es are the
  // same in every user thread, so the live values stand for them. getcontext() saves none.
  constexpr unsigned long kSigcontextHasSs = 0x2;
  uint64_t segments = static_cast<uint64_t>(r[REG_CSGSFS]);
  WORD live = 0;
  __asm__("mov %%ds, %0" : "=r"(live));
  context->SegDs = live;
  __asm__("mov %%es, %0" : "=r"(live));
  context->SegEs = live;
  if (segments != 0) {
    context->SegCs = static_cast<WORD>(segments);
    context->SegGs = static_cast<WORD>(segments >> 16);
    context->SegFs = static_cast<WORD>(segments >> 32);
  } else {
    __asm__("mov %%cs, %0" : "=r"(live));
    context->SegCs = live;
  }
  if (segments != 0 && (uc.uc_flags & kSigcontextHasSs) != 0) {
    context->SegSs = static_cast<WORD>(segments >> 48);
  } else {
    __asm__("mov %%ss, %0" : "=r"(live));
    context->SegSs = live;
  }

  if (uc.uc_mcontext.fpregs != nullptr) {
    static_assert(sizeof(*uc.uc_mcontext.fpregs) == sizeof(context->FltSave), "FXSAVE layout");
    memcpy(context->FltSave, uc.uc_mcontext.fpregs, sizeof(context->FltSave));
    context->MxCsr = uc.uc_mcontext.fpregs->mxcsr;
  }
}

}  // namespace kv::platform
