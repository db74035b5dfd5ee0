// The Win32 headers the back ends use, in the order they need, with the
// character-set macros that would rename our own members taken out again
// (MessageBox, LoadString, SetWindowText are members of the seams).
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
#include <dbt.h>
#include <setupapi.h>
// The HID class driver header declares its functions without C linkage.
extern "C" {
#include <hidsdi.h>
}
// clang-format on

#undef MessageBox
#undef LoadString
#undef LoadIcon
#undef SetWindowText
