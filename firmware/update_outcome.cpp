#include "firmware/update_outcome.h"

#include "firmware/firmware_file.h"
#include "res/messages.h"

UpdateOutcome OutcomeForImageCheck(ImageCheck check) {
  switch (check) {
    case ImageCheck::NoImage: return UpdateOutcome::NoImage;
    case ImageCheck::ShorterThanCrcRange: return UpdateOutcome::ImageTooShort;
    case ImageCheck::TooLarge: return UpdateOutcome::ImageTooLarge;
    case ImageCheck::PastEndOfFile: return UpdateOutcome::ImagePastEndOfFile;
    case ImageCheck::Ok: break;
  }
  return UpdateOutcome::NotRun;
}

const char* DescribeUpdateOutcome(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::NotRun: return Tr("no update ran");
    case UpdateOutcome::Succeeded: return Tr("firmware updated");
    case UpdateOutcome::NoFileChosen: return Tr("no firmware file was chosen");
    case UpdateOutcome::FileUnreadable: return Tr("the firmware file cannot be read");
    case UpdateOutcome::FileTooShort: return Tr("the firmware file is too short for its header");
    case UpdateOutcome::ImagePastEndOfFile:
      return Tr(
          "the firmware file ends before its image does (image_end is past the end of the "
          "file)");
    case UpdateOutcome::ImageTooShort:
      return Tr(
          "the firmware image is shorter than the 4096 bytes the receiver's CRC check covers");
    case UpdateOutcome::ImageTooLarge:
      return Tr("the firmware image is larger than any receiver's application zone");
    case UpdateOutcome::WrongType: return Tr("the firmware file is for another receiver model");
    case UpdateOutcome::Declined: return Tr("the update was cancelled at the version confirmation");
    case UpdateOutcome::ChannelsFailed: return Tr("the receiver in boot mode cannot be opened");
    case UpdateOutcome::ZoneQueryFailed:
      return Tr("the receiver did not answer the application-zone query");
    case UpdateOutcome::NoImage:
      return Tr("the firmware file holds no image for the receiver's application zone");
    case UpdateOutcome::EraseFailed: return Tr("the receiver did not confirm the erase");
    case UpdateOutcome::WriteFailed: return Tr("the receiver did not accept a block of the image");
    case UpdateOutcome::FinishFailed: return Tr("the receiver did not confirm the end of writing");
    case UpdateOutcome::CrcCheckFailed: return Tr("the receiver did not answer the CRC check");
    case UpdateOutcome::CrcMismatch:
      return Tr("the receiver's CRC does not match the firmware file");
    case UpdateOutcome::Stopped: return Tr("the update was stopped on request");
  }
  return Tr("unknown outcome");
}

bool OutcomeAfterErase(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::EraseFailed:
    case UpdateOutcome::WriteFailed:
    case UpdateOutcome::FinishFailed:
    case UpdateOutcome::CrcCheckFailed:
    case UpdateOutcome::CrcMismatch:
    case UpdateOutcome::Stopped:
    case UpdateOutcome::Succeeded:
      return true;
    default:
      return false;
  }
}
