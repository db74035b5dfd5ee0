// Tells "no receiver" from "a receiver this user may not open".
#pragma once

#include <string>

// A one-line explanation when a hidraw node of the receiver exists that this
// user cannot open for reading and writing; empty otherwise.
std::string ReceiverAccessDiagnosis();
