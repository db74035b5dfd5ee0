// How the dialog programs end a recording (--record): with the outcome of
// the update the dialog ran last and the exit status for it, and the file
// last chosen in the dialog, named by its header and SHA-256.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "firmware/update_outcome.h"

class CUpdateDlg;

struct DialogRecordingEnd {
  std::string outcome;
  int exit_status = 0;
  std::vector<uint8_t> firmware_header;  // none when no file was chosen
  std::string firmware_sha256;
};

// Read from the dialog as it ends (the DialogEnded of InitInstance), or on
// the web page as each update ends (m_UpdateFinishedHook).
DialogRecordingEnd DialogRecordingEndOf(CUpdateDlg& dlg);

// The exit status of a dialog whose last update ended with `outcome`: 0
// when it succeeded or none was carried out (none started, no file chosen,
// the versions declined), 1 when it failed.
int DialogExitStatus(UpdateOutcome outcome);
