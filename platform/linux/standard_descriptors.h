// Standard input, output and error open before anything else is: a
// program started with one of them closed (2>&-) would otherwise get that
// number for the next file it opens (a receiver's node, a lock file, a
// recording) and write its messages into it. Each program's main calls
// this first.
#pragma once

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null. False
// when one stays closed (no /dev/null): the program must then open nothing.
bool OpenStandardDescriptors();
