// This process's number on a POSIX system (Linux, and the page's runtime).
#include <unistd.h>

#include "platform/update_lock.h"

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }
