// The window toolkit on a web page: the dialog of template 102 drawn in HTML
// by the page's script (web_ui.js), at the template's proportions. Everything
// runs on the browser's one thread: the modal loop on the coroutine that
// called RunModal (the user-interface "thread" here), the update worker on a
// coroutine of its own (web_coroutines.h). The page's clicks, message-box
// answers and file choices reach the loop through the one call queue, and
// every change to the window is made in the page at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/call_queue.h"
#include "platform/toolkit.h"
#include "res/resources.h"

class WebDialogWindow;

class WebToolkit : public Toolkit {
 public:
  // `language`: the browser's language tag (navigator.language).
  explicit WebToolkit(std::string language);
  ~WebToolkit() override;

  std::unique_ptr<DialogWindow> CreateDialogWindow(const DialogTemplate& tmpl,
                                                   DialogHandler& handler) override;
  // Chinese (PRC) for zh-CN, US English for every other tag.
  uint16_t UserDefaultUILanguage() override;
  std::u16string CurrentDirectory() override { return u"/"; }
  // The resources' texts, but for two that do not fit a browser: plugging
  // in does not start the update again there (the page's button does), and
  // a receiver that may not be opened is held by another tab of the page,
  // not refused for want of a udev rule.
  std::u16string LoadString(uint32_t id) override;
  // A coroutine on the page's one thread, not a thread. The window's
  // progress bars go back to 0 as the update worker starts and as it ends,
  // so a bar never stands at an update that is over.
  std::unique_ptr<ThreadHandle> CreateThread(std::function<void()> entry) override;
  // A coroutine that waits for its time as well.
  std::unique_ptr<OneShotTimer> CreateTimer() override;
  // The page has no file system: the only file is the one last chosen, held
  // in memory under the name the file dialog answered.
  std::unique_ptr<ReadableFile> OpenForReading(const std::u16string& path) override;

  // Shows the page's link that saves a recording as a .jsonl file; `make`
  // gives the recording at the moment the user saves it.
  void OfferRecording(std::function<std::string()> make);

  // --- from the page's script ---------------------------------------------------------
  void Clicked(int control_id);
  void CancelAsked();   // Escape
  void CloseAsked();    // the dialog's close button
  void PageLeft();      // the page goes away
  void MessageBoxAnswered(int answer);
  void FileChosen(std::string name, std::vector<uint8_t> bytes);
  void FileDialogCancelled();
  void SaveRecording();

  // Called by the window while its loop runs.
  void SetWindow(WebDialogWindow* window);

 private:
  friend class WebDialogWindow;
  std::string language_;
  WebDialogWindow* window_ = nullptr;
  std::u16string chosen_path_;
  uint32_t choices_ = 0;
  std::shared_ptr<const std::vector<uint8_t>> chosen_bytes_;
  std::function<std::string()> recording_;
};

// The language rule alone, for the page and its tests.
uint16_t WebLanguageId(const std::string& tag);
