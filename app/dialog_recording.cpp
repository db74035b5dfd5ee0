#include "app/dialog_recording.h"

#include <memory>

#include "firmware/firmware_file.h"
#include "platform/record/sha256.h"
#include "ui/updatedlg.h"

int DialogExitStatus(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::NotRun:
    case UpdateOutcome::Succeeded:
    case UpdateOutcome::NoFileChosen:
    case UpdateOutcome::Declined: return 0;
    default: return 1;
  }
}

DialogRecordingEnd DialogRecordingEndOf(CUpdateDlg& dlg) {
  DialogRecordingEnd end;
  // The worker has ended by now: the dialog's loop does not end while one
  // runs.
  end.outcome = DescribeUpdateOutcome(dlg.m_UpdateOutcome);
  end.exit_status = DialogExitStatus(dlg.m_UpdateOutcome);
  // Read through the dialog's toolkit, as the update read it: on the web
  // page the file is held in memory there.
  const std::u16string& path = dlg.Session().FirmwarePath();
  std::unique_ptr<ReadableFile> file =
      path.empty() ? nullptr : dlg.GetToolkit().OpenForReading(path);
  if (file == nullptr || !ReadableFingerprint(*file, kFirmwareHeaderSize, &end.firmware_header,
                                              &end.firmware_sha256)) {
    end.firmware_header.clear();
    end.firmware_sha256.clear();
  }
  return end;
}
