// Internal to KvPlatform: the access rights of manager and service handles, as the SCM grants
// and checks them.
#pragma once

#include "platform/Win32.h"

namespace kv::scm {

// What a handle opened with this desired access holds: generic rights mapped to the specific
// ones, MAXIMUM_ALLOWED as everything. The manager belongs to this user, who is granted every
// right asked for; a manager handle always holds SC_MANAGER_CONNECT, as on Windows.
DWORD GrantedManagerAccess(DWORD desired);
DWORD GrantedServiceAccess(DWORD desired);

// The right ControlService needs for the control code.
DWORD AccessForControl(DWORD control);

}  // namespace kv::scm
