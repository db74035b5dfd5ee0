// The one walk over the HID interfaces: the receiver's search, the list of
// receivers, the port filter and the recorder all see the interfaces
// through it, so they all take the same ones, fetched the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/hid_platform.h"

// A detail fetch that fails even into a buffer sized for the interface is
// retried this many times before the walk moves on to the next index.
inline constexpr int kDetailFetchAttempts = 2;

// Hands `visit` the index and path of each interface of `set`, in the
// platform's order, until it returns false. The detail records are fetched
// into one buffer from the platform's heap, held across interfaces and
// sized anew when a longer path does not fit it; an interface whose detail
// cannot be had even so is passed over. Without a buffer the walk cannot
// go on and ends.
void ForEachInterfacePath(
    HidPlatform& platform, InterfaceSet set,
    const std::function<bool(uint32_t index, const std::u16string& path)>& visit);

// Walks a fresh snapshot and hands `visit` each interface that opens for
// reading and writing (overlapped, shared) and whose attributes can be
// read, with the open handle. `visit` returns true to keep the handle,
// which ends the walk; otherwise the handle is closed and the walk goes on.
// True when a handle was kept. Interfaces passed over leave no trace.
bool ForEachOpenInterface(HidPlatform& platform,
                          const std::function<bool(const std::u16string& path, HidHandle handle,
                                                   const HidAttributes& attributes)>& visit);
