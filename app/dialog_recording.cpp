#include "app/dialog_recording.h"

#include <memory>

#include "firmware/firmware_file.h"
#include "firmware/update_result.h"
#include "platform/record/sha256.h"
#include "ui/updatedlg.h"

int DialogExitStatus(UpdateOutcome outcome) {
  // The table's end; a dialog whose user declined carried nothing out.
  const std::optional<ResultCode> code = ResultCodeOf(outcome);
  if (!code || *code == ResultCode::Declined) return kExitOk;
  return ResultOf(*code).result == ReceiverResult::Succeeded ? kExitOk : kExitFailed;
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
