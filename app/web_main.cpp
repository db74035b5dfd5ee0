// The updater as a web page: the dialog and the update engine in
// WebAssembly, over the browser's navigator.hid, on the page's one thread.
// The page (platform/web/page) starts it with the browser's language and,
// with ?trace, the trace on the browser's console.
//
// It always records what passes between it and the receiver, in memory (the
// page has no file to write), and after each update offers the recording,
// ended by that update's outcome, as a file to save.
#include <cstddef>
#include <cstdio>
#include <string>

#include "app/dialog_recording.h"
#include "app/update.h"
#include "diag/trace.h"
#include "platform/record/recording_hid_platform.h"
#include "platform/web/web_coroutines.h"
#include "platform/web/web_hid_platform.h"
#include "platform/web/web_inhibitor.h"
#include "platform/web/web_toolkit.h"
#include "ui/updatedlg.h"

namespace {

// A few updates of a receiver's firmware (about 2.5 times the image each);
// past it the recording stops and its footer says where (the beginning is
// what a replay needs).
constexpr size_t kRecordingLimit = 4 * 1024 * 1024;

}  // namespace

int main(int argc, char** argv) {
  const std::string language = argc > 1 ? argv[1] : "en";
  StreamTraceSink console(stderr);
  if (argc > 2 && std::string(argv[2]) == "trace") SetTraceSink(&console);

  WebToolkit toolkit(language);
  // The screen stays on while a receiver is written.
  WebInhibitor inhibitor;
  toolkit.SetWriteInhibitor(&inhibitor);
  WebHidPlatform platform;
  RecordingHeader header;
  header.program = "vantrel-update-web";
  header.version = VU_VERSION;
  header.backend = "webhid";
  char language_id[8];
  std::snprintf(language_id, sizeof language_id, "0x%04X", WebLanguageId(language));
  header.language = language_id;
  // The file is chosen in the dialog: it goes into the footer.
  const auto recorder = RecordingHidPlatform::InMemory(platform, kRecordingLimit, header);
  // Saved as it stands when the user saves it (the receiver's return after
  // the update in it too), ended by the last update's outcome.
  const auto follow = [&](CUpdateDlg& dlg) {
    dlg.m_UpdateFinishedHook = [&](UpdateOutcome) {
      toolkit.OfferRecording([&recorder, end = DialogRecordingEndOf(dlg)] {
        return recorder->WithFooter(end.outcome, end.exit_status, end.firmware_header,
                                    end.firmware_sha256);
      });
    };
  };
  platform.Start();
  // The dialog's loop is a coroutine like the update worker it starts.
  const UpdateLocking locking{&platform.TabLock(), [](const std::u16string&) { return std::string(); }};
  RunAsCoroutines([&] { theApp.InitInstance(toolkit, *recorder, locking, nullptr, follow); });
  SetTraceSink(nullptr);
  return 0;
}
