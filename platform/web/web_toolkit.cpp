/*
 * Runs the program's dialog, worker threads, timers and file reading on a web page, with
 * coroutines in place of threads. The dialog goes to the page's script as JSON, and the coroutine
 * that called RunModal then runs queued calls one by one until EndDialog. Page events enter
 * through the exported vu_ui_ functions: clicks and close requests are queued for that loop, while
 * answers to a box or file dialog set state that a nested loop waits for. Other coroutines are
 * refused direct window calls and go through Invoke or Post. A chosen file stays in memory under a
 * path made up for it.
 */
#include "platform/web/web_toolkit.h"

#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/trace.h"
#include "platform/web/web_coroutines.h"

namespace {

// The toolkit that the exported functions at the end reach. It is null before construction and
// after destruction, so each of them checks it and a page event outside that time is dropped.
WebToolkit* g_toolkit = nullptr;

// A worker seen as a thread. Destroying the handle joins, so dropping it holds the calling
// coroutine until the worker's entry has returned.
class CoroutineHandle : public ThreadHandle {
 public:
  explicit CoroutineHandle(std::shared_ptr<Coroutine> coroutine)
      : coroutine_(std::move(coroutine)) {}
  ~CoroutineHandle() override { Join(); }
  void Join() override {
    WaitFor([this] { return CoroutineEnded(*coroutine_); }, -1);
  }

 private:
  std::shared_ptr<Coroutine> coroutine_;
};

// Each Start runs a coroutine of its own that waits for either its cancel flag or its deadline.
// The call runs on that coroutine, not the dialog's, so it has to use Invoke or Post to touch the
// window.
class CoroutineTimer : public OneShotTimer {
 public:
  ~CoroutineTimer() override { Cancel(); }
  void Start(uint32_t delay_ms, std::function<void()> call) override {
    Cancel();
    // A fresh flag per start, shared with the coroutine: a restart sets the old flag and cannot
    // revive the earlier wait, and the flag outlives the timer object if the coroutine ends later.
    auto cancelled = std::make_shared<bool>(false);
    cancelled_ = cancelled;
    const double deadline = MonotonicMs() + delay_ms;
    StartCoroutine([cancelled, deadline, call = std::move(call)] {
      // WaitFor is true when the flag was set and false when the deadline passed first, so only an
      // uncancelled wait makes the call.
      if (!WaitFor([cancelled] { return *cancelled; }, deadline)) call();
    });
  }
  void Cancel() override {
    if (cancelled_ == nullptr) return;
    *cancelled_ = true;
    // Forgetting the flag makes a second Cancel, or the destructor's, do nothing.
    cancelled_.reset();
    WakeCoroutines();
  }

 private:
  std::shared_ptr<bool> cancelled_;
};

void AppendJsonString(std::string& out, const std::u16string& text) {
  out += '"';
  for (char c : Utf16ToUtf8(text)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      // The cast matters: where char is signed, the bytes of a non-ASCII character are negative
      // and would otherwise be taken for control characters.
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // Six characters and the terminating zero need seven bytes.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

// Describes the dialog to the page's script. The window styles are reduced to the three flags the
// page gets: visible, disabled and centred.
std::string TemplateJson(const DialogTemplate& t) {
  std::string json = "{\"cx\":" + std::to_string(t.cx) + ",\"cy\":" + std::to_string(t.cy) +
                     ",\"caption\":";
  AppendJsonString(json, t.caption);
  json += ",\"face\":";
  AppendJsonString(json, t.font.face);
  json += ",\"points\":" + std::to_string(t.font.point_size) + ",\"controls\":[";
  bool first = true;
  for (const DialogControlTemplate& c : t.controls) {
    if (!first) json += ',';
    first = false;
    json += "{\"id\":" + std::to_string(c.id) + ",\"cls\":";
    AppendJsonString(json, c.window_class);
    json += ",\"text\":";
    AppendJsonString(json, c.text);
    // The two low style bits are compared as one value, not tested bit by bit, so another
    // alignment that shares a bit with the centred one is not mistaken for it.
    json += ",\"x\":" + std::to_string(c.x) + ",\"y\":" + std::to_string(c.y) +
            ",\"cx\":" + std::to_string(c.cx) + ",\"cy\":" + std::to_string(c.cy) +
            ",\"visible\":" + ((c.style & kWsVisible) != 0 ? "true" : "false") +
            ",\"disabled\":" + ((c.style & kWsDisabled) != 0 ? "true" : "false") +
            ",\"center\":" + ((c.style & 0x3u) == kSsCenter ? "true" : "false") + "}";
  }
  return json + "]}";
}

// Reads a chosen file from memory. It shares ownership of the bytes, so a file already open keeps
// its contents when the user chooses another. The position never passes the end, which keeps the
// subtraction in Read from wrapping.
class MemoryFile : public ReadableFile {
 public:
  explicit MemoryFile(std::shared_ptr<const std::vector<uint8_t>> bytes)
      : bytes_(std::move(bytes)) {}
  bool Seek(uint64_t offset) override {
    // An offset equal to the size is allowed; the next Read then returns 0.
    if (offset > bytes_->size()) return false;
    at_ = static_cast<size_t>(offset);
    return true;
  }
  int64_t Read(void* buffer, uint32_t count) override {
    // A read near the end is cut short: with 10 bytes, position 8 and a count of 4, it returns 2.
    const size_t n = std::min<size_t>(count, bytes_->size() - at_);
    std::memcpy(buffer, bytes_->data() + at_, n);
    at_ += n;
    return static_cast<int64_t>(n);
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  size_t at_ = 0;
};

}  // namespace

// The dialog as the program sees it. The coroutine that calls RunModal becomes its user-interface
// thread. The template is copied, but the toolkit and the handler are held by reference and must
// outlive the window.
class WebDialogWindow : public DialogWindow {
 public:
  WebDialogWindow(WebToolkit& toolkit, const DialogTemplate& tmpl, DialogHandler& handler)
      : toolkit_(toolkit), template_(tmpl), handler_(handler) {}
  ~WebDialogWindow() override { Closed(); }

  // Runs once per window; a second call returns -1. The controls and the page's elements are made
  // before OnInitDialog, because the handler may already look up controls and set them there.
  int RunModal() override {
    if (started_) return -1;
    started_ = true;
    ui_ = CurrentCoroutine();
    // The queue's callback counts a wakeup for RunLoop to use up, one per call to run.
    calls_.Open([this] {
      ++wakeups_;
      WakeCoroutines();
    });
    for (const DialogControlTemplate& c : template_.controls) {
      controls_[c.id] = std::make_unique<Control>(*this, c.id);
    }
    const std::string json = TemplateJson(template_);
    EM_ASM({ Module.webUi.create(UTF8ToString($0)); }, json.c_str());
    toolkit_.SetWindow(this);
    handler_.OnInitDialog();
    // Nothing but EndDialog ends this loop. If OnInitDialog already asked for the end, it returns
    // without running a queued call.
    RunLoop([] { return false; });
    // Detached first, so page events that arrive from here on find no window and are dropped.
    toolkit_.SetWindow(nullptr);
    Closed();
    EM_ASM({ Module.webUi.end($0); }, result_);
    return result_;
  }

  void EndDialog(int result) override {
    if (!Admit()) return;
    calls_.Stop();
    result_ = result;
    end_requested_ = true;
  }

  DialogControl* GetDlgItem(int id) override {
    if (!Admit()) return nullptr;
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second.get();
  }

  void SetWindowText(const std::u16string& text) override {
    if (!Admit()) return;
    EM_ASM({ Module.webUi.title(UTF8ToString($0)); }, Utf16ToUtf8(text).c_str());
  }

  // The window's icon is the page's: the big one becomes its favicon.
  void SetIcon(const IconImage& icon, bool big) override {
    if (!Admit() || !big || icon.pixels.empty()) return;
    EM_ASM({ Module.webUi.icon($0, $1, $2); }, icon.width, icon.height, icon.pixels.data());
  }

  // Shows a box and runs the loop nested inside the current call, so queued calls go on running
  // while it is open. If the dialog ends first, the answer is Cancel.
  int MessageBox(const std::u16string& text, const std::u16string& caption,
                 MessageBoxButtons buttons) override {
    if (!Admit()) return kIdCancel;
    // A box opened over another (the update's end over a question) is the
    // one the page answers first: each box waits for an answer of its own.
    const size_t depth = answers_.size();
    answers_.emplace_back();
    EM_ASM({ Module.webUi.messageBox(UTF8ToString($0), UTF8ToString($1), $2); },
           Utf16ToUtf8(text).c_str(), Utf16ToUtf8(caption).c_str(),
           buttons == MessageBoxButtons::OkCancelDefaultCancel ? 2
           : buttons == MessageBoxButtons::OkCancel           ? 1
                                                              : 0);
    // Looked up by index each time: a box opened meanwhile may grow the vector and move its
    // elements, which would break a kept reference.
    const bool answered = RunLoop([this, depth] { return answers_[depth].has_value(); });
    const int answer = answered ? *answers_[depth] : kIdCancel;
    answers_.resize(depth);
    // Any answer other than OK counts as Cancel.
    return answer == kIdOk ? kIdOk : kIdCancel;
  }

  void GuardClose(bool guarded) override {
    if (!Admit()) return;
    EM_ASM({ Module.webUi.guard($0); }, guarded ? 1 : 0);
  }

  // Waits in a nested loop, as MessageBox does. The result keeps its default values when the user
  // cancels or the dialog ends first.
  FileDialogResult ShowFileOpenDialog(const FileDialogRequest& request) override {
    FileDialogResult result;
    if (!Admit()) return result;
    file_answered_ = false;
    file_chosen_ = false;
    EM_ASM({ Module.webUi.fileDialog(UTF8ToString($0)); }, Utf16ToUtf8(request.filter).c_str());
    if (!RunLoop([this] { return file_answered_; })) return result;
    if (file_chosen_) {
      result.answer = kIdOk;
      result.path = toolkit_.chosen_path_;
    }
    return result;
  }

  // On the loop's own coroutine the call runs at once; from another (the
  // update worker) it is queued and that coroutine waits until it has run or
  // was dropped with the loop.
  bool Invoke(const std::function<void()>& call) override {
    if (closed_ || !calls_.OnUiThread()) return false;
    if (CurrentCoroutine() == ui_) {
      call();
      return true;
    }
    // Shared with the queued call, which may be run or dropped after the waiting coroutine has
    // given up.
    auto ran = std::make_shared<bool>(false);
    calls_.Post([call, ran] {
      call();
      *ran = true;
    });
    // Closing the window also ends the wait; the result then tells whether the call had run by
    // that time.
    WaitFor([this, ran] { return *ran || closed_; }, -1);
    return *ran;
  }
  void Post(std::function<void()> call) override { calls_.Post(std::move(call)); }
  void PostDeviceChange(uint32_t event, uintptr_t data) override {
    calls_.Post([this, event, data] { handler_.OnDeviceChange(event, data); });
  }

  // --- from the page, through the toolkit --------------------------------------------
  void Answered(int answer) {
    // Fills the innermost box that has no answer yet. With two boxes open, the first answer goes
    // to index 1; a second one goes to index 0 even if the inner box's loop has not yet resumed.
    // With no box waiting, the answer is ignored.
    for (auto it = answers_.rbegin(); it != answers_.rend(); ++it) {
      if (!it->has_value()) {
        *it = answer;
        break;
      }
    }
    WakeCoroutines();
  }
  void FileAnswered(bool chosen) {
    file_answered_ = true;
    file_chosen_ = chosen;
    WakeCoroutines();
  }
  DialogHandler& Handler() { return handler_; }
  // On the loop's coroutine: every progress bar at its lower end.
  void ResetBars() {
    for (const DialogControlTemplate& c : template_.controls) {
      if (c.window_class != u"msctls_progress32") continue;
      // GetDlgItem gives null when called off the loop's coroutine, and the bar is then left as it
      // is.
      if (DialogControl* bar = GetDlgItem(c.id)) bar->SetPos(0);
    }
  }

 private:
  class Control : public DialogControl {
   public:
    Control(WebDialogWindow& window, int id) : window_(window), id_(id) {}
    void SetText(const std::u16string& text) override {
      if (!window_.Admit()) return;
      EM_ASM({ Module.webUi.setText($0, UTF8ToString($1)); }, id_, Utf16ToUtf8(text).c_str());
    }
    void Enable(bool enabled) override {
      if (!window_.Admit()) return;
      EM_ASM({ Module.webUi.enable($0, $1); }, id_, enabled ? 1 : 0);
    }
    void Show(bool visible) override {
      if (!window_.Admit()) return;
      EM_ASM({ Module.webUi.show($0, $1); }, id_, visible ? 1 : 0);
    }
    void SetRange(uint16_t lower, uint16_t upper) override {
      if (!window_.Admit()) return;
      lower_ = lower;
      upper_ = upper;
      EM_ASM({ Module.webUi.range($0, $1, $2); }, id_, lower, upper);
    }
    void SetPos(int position) override {
      if (!window_.Admit()) return;
      // Clamped into the range, as the platform's bar does.
      const int clamped = position < lower_ ? lower_ : (position > upper_ ? upper_ : position);
      EM_ASM({ Module.webUi.pos($0, $1); }, id_, clamped);
    }

   private:
    WebDialogWindow& window_;
    int id_;
    int lower_ = 0;
    int upper_ = 100;
  };

  // The window-call rule: the queue admits calls while its loop runs, and
  // of the coroutines only the loop's own is the user-interface thread.
  bool Admit() {
    if (closed_ || CurrentCoroutine() != ui_) return false;
    return calls_.AdmitWindowCall();
  }

  // Reached at the end of RunModal and again from the destructor, which also covers a window that
  // was never run. The wake lets a coroutine waiting in Invoke see that the window is closed.
  void Closed() {
    closed_ = true;
    calls_.Close();
    WakeCoroutines();
  }

  // Runs queued calls until `done` holds (true) or the dialog ends (false).
  template <typename Done>
  bool RunLoop(Done done) {
    for (;;) {
      WaitFor([&] { return end_requested_ || wakeups_ > 0 || done(); }, -1);
      // Checked before the end request, so an answer that arrived together with the end still
      // counts.
      if (done()) return true;
      if (end_requested_) return false;
      // Counted down before the call runs, because that call may open a box whose nested loop
      // waits on the same counter. With one call queued the counter is 0 by then, so the nested
      // loop waits instead of running a call that is already taken.
      --wakeups_;
      calls_.RunOne();
    }
  }

  WebToolkit& toolkit_;
  DialogTemplate template_;
  DialogHandler& handler_;
  CallQueue calls_;
  Coroutine* ui_ = nullptr;
  std::map<int, std::unique_ptr<Control>> controls_;
  bool started_ = false;
  bool closed_ = false;
  bool end_requested_ = false;
  int result_ = -1;
  // Queued calls announced but not yet taken by a RunLoop; nested loops share it.
  size_t wakeups_ = 0;
  std::vector<std::optional<int>> answers_;  // one per open box, innermost last
  bool file_answered_ = false;
  bool file_chosen_ = false;
};

// Only the whole tag selects Chinese: "zh-CN" does, while "zh" and "zh-TW" get English.
uint16_t WebLanguageId(const std::string& tag) {
  // The browser's tags are case-insensitive: "zh-CN", "zh-cn".
  std::string lower;
  for (char c : tag) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "zh-cn" ? kLangChinesePrc : kLangEnglishUs;
}

WebToolkit::WebToolkit(std::string language) : language_(std::move(language)) {
  g_toolkit = this;
}

WebToolkit::~WebToolkit() { g_toolkit = nullptr; }

std::unique_ptr<DialogWindow> WebToolkit::CreateDialogWindow(const DialogTemplate& tmpl,
                                                             DialogHandler& handler) {
  return std::make_unique<WebDialogWindow>(*this, tmpl, handler);
}

uint16_t WebToolkit::UserDefaultUILanguage() { return WebLanguageId(language_); }

// Replaces the texts that read differently in a browser and leaves other ids to the base class.
// The order of the tests matters: the busy texts come before the general no-access ones, and after
// each English id is handled, what remains must be the Chinese one.
std::u16string WebToolkit::LoadString(uint32_t id) {
  constexpr uint32_t kStoppedReplug = 9;  // the bank's offset of that text
  if (id == kEnglishStringBase + kStoppedReplug) {
    return u"The update stopped: the receiver left and waits in its boot loader.\r\n\r\n"
           u"Plug it in again and select it with the button above: the update then continues.";
  }
  if (id == kChineseStringBase + kStoppedReplug) {
    return u"升级已中断：接收器已断开，停留在引导程序中。\r\n\r\n"
           u"重新插入接收器，并用上方的按钮选择它，升级将继续。";
  }
  // A receiver present that may not be opened: in a browser, either another
  // tab or window of the page holds it, or the browser itself may not open
  // it; the page knows which, and shows under the dialog what to do.
  constexpr uint32_t kNoAccess = 13;
  const bool no_access = id == kEnglishStringBase + kNoAccess || id == kChineseStringBase + kNoAccess;
  // The page is asked only for the no-access ids; for others the && stops before the call into the
  // script.
  const bool busy = no_access && EM_ASM_INT({ return Module.webHid.isBusy() ? 1 : 0; }) != 0;
  if (busy && id == kEnglishStringBase + kNoAccess) {
    return u"The receiver is busy: another tab or window with this page is updating it.\r\n\r\n"
           u"This page touches nothing until that update has ended; it then takes the receiver "
           u"over.";
  }
  if (busy) {
    return u"接收器正忙：另一个打开此页面的标签页或窗口正在升级它。\r\n\r\n"
           u"在该升级结束之前，此页面不会操作接收器；结束后将自动接管。";
  }
  // Another tab's update holds the one lock of the page: no process to name.
  constexpr uint32_t kBusy = 16;
  if (id == kEnglishStringBase + kBusy) {
    return u"Another tab or window with this page is updating this receiver.\r\n\r\n"
           u"Wait until that update has ended.";
  }
  if (id == kChineseStringBase + kBusy) {
    return u"另一个打开此页面的标签页或窗口正在升级此接收器。\r\n\r\n请等待该升级结束。";
  }
  if (id == kEnglishStringBase + kNoAccess) {
    return u"A receiver is connected, but the browser may not open it.\r\n\r\n"
           u"What to do is shown on this page; then click \"Try again\".";
  }
  if (no_access) {
    return u"已插入接收器，但浏览器无法打开它。\r\n\r\n"
           u"请按页面上的说明操作，然后点击“重试”。";
  }
  return Toolkit::LoadString(id);
}

// Starts the worker as a coroutine. The bars are reset before it starts and again after it ends;
// the first reset takes effect only when the caller is on the dialog's coroutine. The toolkit must
// outlive the worker, which uses it after entry returns.
std::unique_ptr<ThreadHandle> WebToolkit::CreateThread(std::function<void()> entry) {
  if (window_ != nullptr) window_->ResetBars();
  return std::make_unique<CoroutineHandle>(StartCoroutine([this, entry = std::move(entry)] {
    entry();
    // Looked at again here because the dialog may have ended while the worker ran. This is the
    // worker's coroutine, so the reset is posted to the loop.
    if (window_ != nullptr) {
      WebDialogWindow* window = window_;
      window->Post([window] { window->ResetBars(); });
    }
  }));
}

std::unique_ptr<OneShotTimer> WebToolkit::CreateTimer() {
  return std::make_unique<CoroutineTimer>();
}

// Knows only the latest choice: a path from an earlier one no longer matches and gives null, as
// does any path before the first choice.
std::unique_ptr<ReadableFile> WebToolkit::OpenForReading(const std::u16string& path) {
  if (chosen_bytes_ == nullptr || path != chosen_path_) return nullptr;
  return std::make_unique<MemoryFile>(chosen_bytes_);
}

void WebToolkit::SetWindow(WebDialogWindow* window) { window_ = window; }

void WebToolkit::OfferRecording(std::function<std::string()> make) {
  recording_ = std::move(make);
  EM_ASM({ Module.webUi.offerRecording(); });
}

// The text is made anew on each request, so it holds what the recorder has at that moment. Without
// an offered recording nothing happens.
void WebToolkit::SaveRecording() {
  if (!recording_) return;
  const std::string text = recording_();
  // The page copies the bytes before this returns.
  EM_ASM({ Module.webUi.recording($0, $1); }, text.data(), text.size());
}

// Queued rather than called directly, since the handler's window calls are admitted only on the
// loop's own coroutine. The other page requests below take the same way.
void WebToolkit::Clicked(int control_id) {
  if (window_ == nullptr) return;
  WebDialogWindow* window = window_;
  window->Post([window, control_id] { window->Handler().OnCommand(control_id); });
}

void WebToolkit::CancelAsked() {
  if (window_ == nullptr) return;
  WebDialogWindow* window = window_;
  window->Post([window] { window->Handler().OnCancel(); });
}

void WebToolkit::CloseAsked() {
  if (window_ == nullptr) return;
  WebDialogWindow* window = window_;
  window->Post([window] { window->Handler().OnClose(); });
}

void WebToolkit::PageLeft() {
  if (window_ == nullptr) return;
  WebDialogWindow* window = window_;
  window->Post([window] { window->Handler().OnSessionEnd(); });
}

void WebToolkit::MessageBoxAnswered(int answer) {
  if (window_ != nullptr) window_->Answered(answer);
}

// The path and bytes are stored before FileAnswered, because the waiting ShowFileOpenDialog reads
// the path once it sees the answer. A first choice of "a.bin" becomes "/chosen/1/a.bin", and
// choosing it again gives "/chosen/2/a.bin".
void WebToolkit::FileChosen(std::string name, std::vector<uint8_t> bytes) {
  if (window_ == nullptr) return;
  // A path of its own per choice, so a name chosen twice is still this
  // choice's bytes.
  chosen_path_ = u"/chosen/" + Utf8ToUtf16(std::to_string(++choices_)) + u"/" + Utf8ToUtf16(name);
  chosen_bytes_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  window_->FileAnswered(true);
}

void WebToolkit::FileDialogCancelled() {
  if (window_ != nullptr) window_->FileAnswered(false);
}

extern "C" {

EMSCRIPTEN_KEEPALIVE void vu_ui_click(int control_id) {
  if (g_toolkit != nullptr) g_toolkit->Clicked(control_id);
}

EMSCRIPTEN_KEEPALIVE void vu_ui_cancel() {
  if (g_toolkit != nullptr) g_toolkit->CancelAsked();
}

EMSCRIPTEN_KEEPALIVE void vu_ui_close() {
  if (g_toolkit != nullptr) g_toolkit->CloseAsked();
}

EMSCRIPTEN_KEEPALIVE void vu_ui_leave() {
  if (g_toolkit != nullptr) g_toolkit->PageLeft();
}

EMSCRIPTEN_KEEPALIVE void vu_ui_answer(int answer) {
  if (g_toolkit != nullptr) g_toolkit->MessageBoxAnswered(answer);
}

// `name` and `data` were allocated by the script; freed here.
EMSCRIPTEN_KEEPALIVE void vu_ui_file(char* name, uint8_t* data, int size) {
  if (g_toolkit != nullptr) {
    // Copied, since the script's buffer is freed below. A size of zero or less gives an empty
    // file.
    std::vector<uint8_t> bytes(data, data + (size > 0 ? size : 0));
    g_toolkit->FileChosen(name != nullptr ? name : "", std::move(bytes));
  }
  // Outside the check, so the script's buffers are released even when no toolkit exists.
  std::free(name);
  std::free(data);
}

EMSCRIPTEN_KEEPALIVE void vu_ui_file_cancelled() {
  if (g_toolkit != nullptr) g_toolkit->FileDialogCancelled();
}

EMSCRIPTEN_KEEPALIVE void vu_ui_save_recording() {
  if (g_toolkit != nullptr) g_toolkit->SaveRecording();
}

}  // extern "C"
