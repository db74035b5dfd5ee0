// Tells "no receiver" from "a receiver this user may not open", and what to
// do about it.
#pragma once

#include <string>

// What a user who may not open the receiver does: at the seat, the udev
// rule; over ssh, the group the rule grants, or root.
std::string ReceiverAccessAdvice();
// A one-line explanation when a hidraw node of the receiver exists that this
// user cannot open for reading and writing, with the advice; empty otherwise.
std::string ReceiverAccessDiagnosis();
