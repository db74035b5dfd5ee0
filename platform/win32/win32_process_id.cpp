#include <windows.h>

#include "platform/update_lock.h"

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::GetCurrentProcessId()); }
