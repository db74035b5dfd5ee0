/*
 * Turns the way an update ended into one line of text for a front end, and separately tells
 * whether that ending came at or after the erase step. Both functions decide from their argument
 * alone.
 */
#include "firmware/update_outcome.h"

#include "res/messages.h"

const char* DescribeUpdateOutcome(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::NotRun: return Tr("no update ran");
    case UpdateOutcome::Succeeded: return Tr("firmware updated");
    case UpdateOutcome::NoFileChosen: return Tr("no firmware file was chosen");
    case UpdateOutcome::FileUnreadable: return Tr("the firmware file cannot be read");
    // The rule it broke has its own line (DescribeFileVerdict).
    case UpdateOutcome::FileRefused:
      return Tr("the firmware file does not meet the update's rules");
    case UpdateOutcome::WrongType: return Tr("the firmware file is for another receiver model");
    case UpdateOutcome::Declined: return Tr("the update was cancelled at the version confirmation");
    case UpdateOutcome::ChannelsFailed: return Tr("the receiver in boot mode cannot be opened");
    case UpdateOutcome::ZoneQueryFailed:
      return Tr("the receiver did not answer the application-zone query");
    case UpdateOutcome::EraseFailed: return Tr("the receiver did not confirm the erase");
    case UpdateOutcome::WriteFailed: return Tr("the receiver did not accept a block of the image");
    case UpdateOutcome::FinishFailed: return Tr("the receiver did not confirm the end of writing");
    case UpdateOutcome::CrcCheckFailed: return Tr("the receiver did not answer the CRC check");
    case UpdateOutcome::CrcMismatch:
      return Tr("the receiver's CRC does not match the firmware file");
    case UpdateOutcome::Stopped: return Tr("the update was stopped on request");
  }
  // Reached only by a value that matches no case above, such as an integer cast to the enum. With
  // no default label, compilers that check enum switches can point out an enumerator left
  // unhandled.
  return Tr("unknown outcome");
}

bool OutcomeAfterErase(UpdateOutcome outcome) {
  switch (outcome) {
    // EraseFailed belongs here because a missing confirmation does not prove that nothing was
    // erased.
    case UpdateOutcome::EraseFailed:
    case UpdateOutcome::WriteFailed:
    case UpdateOutcome::FinishFailed:
    case UpdateOutcome::CrcCheckFailed:
    case UpdateOutcome::CrcMismatch:
    case UpdateOutcome::Stopped:
    case UpdateOutcome::Succeeded:
      return true;
    // Outcomes not listed count as before the erase, so a new one for a later step must be added
    // above.
    default:
      return false;
  }
}
