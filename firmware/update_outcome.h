// How the last update ended. The dialog itself shows nothing for most
// failures; a front end that must say why it stopped (the command line)
// reads this.
#pragma once

enum class UpdateOutcome {
  NotRun,
  Succeeded,
  NoFileChosen,      // the file dialog was cancelled
  FileUnreadable,    // the file cannot be opened or read
  FileRefused,       // the file breaks one of its rules (UpdateFailure::file)
  WrongType,         // the file is built for another receiver
  Declined,          // Cancel on the version confirmation
  ChannelsFailed,    // the receiver cannot be opened
  ZoneQueryFailed,   // the zone query was not answered
  EraseFailed,
  WriteFailed,
  FinishFailed,
  CrcCheckFailed,    // the CRC query was not answered
  CrcMismatch,
  Stopped,           // the view asked to stop between blocks
};

// One line saying what happened, in English.
const char* DescribeUpdateOutcome(UpdateOutcome outcome);
// Whether the receiver's application zone may have been erased: true from
// the erase on.
bool OutcomeAfterErase(UpdateOutcome outcome);
