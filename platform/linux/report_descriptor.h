// What the back end needs to know from a HID report descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

// True when the device's input reports carry a report ID: some Input item is
// declared while a non-zero Report ID is in force. The kernel hands such
// reports to a hidraw reader with the ID byte first and unnumbered ones
// without any. Short and long items are walked; Push and Pop save and restore
// the Report ID as they do every global item. A truncated last item ends the
// walk.
bool InputReportsNumbered(const uint8_t* descriptor, size_t size);
