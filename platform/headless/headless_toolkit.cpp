/*
 * Runs a dialog's logic with no screen: window calls change a state kept in memory and log events,
 * and a test's replies stand in for the user. Simulated input is queued by one thread, run by the
 * loop in RunModal, passed to the handler, and comes back as control calls that end in Record.
 * Record changes the state under the window's lock, wakes waiting threads and then tells the
 * toolkit's observer with that lock released. The toolkit hands out dialogs, threads and files,
 * and copies its callbacks under its own lock before calling them. It must outlive the dialogs and
 * files it made, since both hold a reference to it.
 */
#include "platform/headless/headless_toolkit.h"

#include <algorithm>
#include <cstring>

namespace {
// Control() returns a reference, so its answer for an unknown id has to live as long as the
// program.
const HeadlessControlState kNoControl{};
}

// Looks up without adding an entry. The reference points into this state's own map or at the
// shared default, so keep the state while using it.
const HeadlessControlState& HeadlessWindowState::Control(int id) const {
  auto it = controls.find(id);
  return it != controls.end() ? it->second : kNoControl;
}

// --- controls ---------------------------------------------------------------------------

class HeadlessDialog::Control : public DialogControl {
 public:
  Control(HeadlessDialog& dialog, int id) : dialog_(dialog), id_(id) {}

  // The pattern of all the setters here: a call that CheckThread refuses leaves state and event
  // log as they were, and the lambda runs inside Record with the window's lock held, so it must
  // not lock it again.
  void SetText(const std::u16string& text) override {
    if (!dialog_.CheckThread()) return;
    HeadlessEvent e{HeadlessEvent::Kind::Text, id_, text, {}, {}, 0, 0};
    dialog_.Record(e, [&](HeadlessWindowState& s) { s.controls[id_].text = text; });
  }
  void Enable(bool enabled) override {
    if (!dialog_.CheckThread()) return;
    HeadlessEvent e{HeadlessEvent::Kind::Enable, id_, {}, {}, {}, enabled ? 1 : 0, 0};
    dialog_.Record(e, [&](HeadlessWindowState& s) {
      s.controls[id_].enabled = enabled;
      // A disabled control loses the focus.
      if (!enabled && s.focus == id_) s.focus.reset();
    });
  }
  void Show(bool visible) override {
    if (!dialog_.CheckThread()) return;
    HeadlessEvent e{HeadlessEvent::Kind::Show, id_, {}, {}, {}, visible ? 1 : 0, 0};
    dialog_.Record(e, [&](HeadlessWindowState& s) {
      s.controls[id_].visible = visible;
      // A hidden control gives up the focus too, so a later PressEnter goes to OnOK instead of to
      // a button nobody sees.
      if (!visible && s.focus == id_) s.focus.reset();
    });
  }
  void SetRange(uint16_t lower, uint16_t upper) override {
    if (!dialog_.CheckThread()) return;
    HeadlessEvent e{HeadlessEvent::Kind::Range, id_, {}, {}, {}, lower, upper};
    dialog_.Record(e, [&](HeadlessWindowState& s) {
      s.controls[id_].range_lower = lower;
      s.controls[id_].range_upper = upper;
    });
  }
  // The position is kept as given, without regard to the range: with a range of 0 to 100,
  // SetPos(150) stores 150.
  void SetPos(int position) override {
    if (!dialog_.CheckThread()) return;
    HeadlessEvent e{HeadlessEvent::Kind::Position, id_, {}, {}, {}, position, 0};
    dialog_.Record(e, [&](HeadlessWindowState& s) { s.controls[id_].position = position; });
  }

 private:
  HeadlessDialog& dialog_;
  int id_;
};

// --- dialog --------------------------------------------------------------------------------

HeadlessDialog::HeadlessDialog(HeadlessToolkit& toolkit, const DialogTemplate& tmpl,
                               DialogHandler& handler)
    : toolkit_(toolkit), template_(tmpl), handler_(handler) {}

HeadlessDialog::~HeadlessDialog() { toolkit_.DialogGone(this); }

// A refused call is counted and waiters are woken, so WaitFor can wait for a violation. Call it
// without holding mutex_, which it locks on refusal.
bool HeadlessDialog::CheckThread() {
  if (calls_.AdmitWindowCall()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  ++state_.thread_violations;
  changed_.notify_all();
  return false;
}

// The change and its event go in under one lock, so a thread that sees the new state finds the
// event logged too. The observer is called after the lock is released and on the caller's thread,
// so it may call State() or Events(), and the window call returns only after it.
void HeadlessDialog::Record(HeadlessEvent event,
                            const std::function<void(HeadlessWindowState&)>& change) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (change) change(state_);
    events_.push_back(event);
    // The loop in RunModal and the threads in WaitFor share this condition variable; waking just
    // one could wake the wrong one.
    changed_.notify_all();
  }
  toolkit_.Notify(event);
}

int HeadlessDialog::RunModal() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // started_ is not reset at the end, so a second run gets -1 even after the first has finished.
    if (started_) return -1;  // one modal run per window, as a real dialog
    started_ = true;
  }
  // Open before the window says it runs, so a caller that saw it running
  // finds the queue open. The wake-up: a count under the window's lock and
  // the condition variable the loop waits on; it is made under the queue's
  // lock, so the window's lock is always taken second.
  calls_.Open([this] {
    std::lock_guard<std::mutex> lock(mutex_);
    // A count, not a flag: two wake-ups made before the loop gets to wait leave 2 here, and the
    // loop then calls RunOne twice.
    ++wakeups_;
    changed_.notify_all();
  });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.running = true;
    state_.title = template_.caption;
    // The controls must exist before OnInitDialog, which may ask for them by GetDlgItem. Of two
    // template entries with the same id, the later replaces the earlier.
    for (const auto& c : template_.controls) {
      HeadlessControlState control;
      control.id = c.id;
      control.window_class = c.window_class;
      control.tab_stop = (c.style & kWsTabStop) != 0;
      control.text = c.text;
      control.enabled = (c.style & kWsDisabled) == 0;
      control.visible = (c.style & kWsVisible) != 0;
      state_.controls[c.id] = control;
      controls_[c.id] = std::make_unique<Control>(*this, c.id);
    }
  }
  // The block above sets running but wakes nobody; the notification in this Record is what lets go
  // of threads in WaitUntilRunning.
  Record(HeadlessEvent{HeadlessEvent::Kind::Created, 0, {}, {}, {}, 0, 0}, nullptr);

  // True asks for the default focus, as the answer to WM_INITDIALOG does; false leaves the focus
  // alone.
  if (handler_.OnInitDialog()) SetInitialFocus();

  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return end_requested_ || wakeups_ > 0; });
      // The end comes before queued work: if OnInitDialog already called EndDialog, the loop
      // leaves here without running a single call.
      if (end_requested_) break;
      --wakeups_;
    }
    // Run with mutex_ released, because the queued calls take it themselves, through Record for
    // instance.
    calls_.RunOne();
  }

  // Calls still queued never run; whoever waits for one is let go.
  calls_.Close();
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.running = false;
    state_.ended = true;
    result = state_.result;
    changed_.notify_all();
  }
  // Outside the block above because Record takes the same lock; ended is already set when the
  // observer hears of it.
  Record(HeadlessEvent{HeadlessEvent::Kind::Ended, 0, {}, {}, {}, result, 0}, nullptr);
  return result;
}

// Takes the first control in template order that can hold the focus, judged by the present state,
// so what OnInitDialog disabled or hid is passed over. With control 1 disabled, 2 without a tab
// stop and 3 fit, the focus goes to 3. If none fits it stays as it was. No event is logged.
void HeadlessDialog::SetInitialFocus() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& c : template_.controls) {
    const HeadlessControlState& s = state_.controls[c.id];
    if (s.tab_stop && s.enabled && s.visible) {
      state_.focus = c.id;
      break;
    }
  }
  changed_.notify_all();
}

// Only asks for the end: RunModal leaves its loop once the call now running has returned, so code
// after EndDialog in a handler still runs.
void HeadlessDialog::EndDialog(int result) {
  if (!CheckThread()) return;
  // Stays ahead of the lock below, since the queue's lock comes before the window's.
  calls_.Stop();
  std::lock_guard<std::mutex> lock(mutex_);
  end_requested_ = true;
  state_.result = result;
  changed_.notify_all();
}

// The dialog owns the control, so the pointer is good as long as the dialog lives. Null for an
// unknown id, for a refused call, and before RunModal has built the controls.
DialogControl* HeadlessDialog::GetDlgItem(int id) {
  if (!CheckThread()) return nullptr;
  auto it = controls_.find(id);
  return it != controls_.end() ? it->second.get() : nullptr;
}

void HeadlessDialog::SetWindowText(const std::u16string& text) {
  if (!CheckThread()) return;
  HeadlessEvent e{HeadlessEvent::Kind::Title, 0, text, {}, {}, 0, 0};
  Record(e, [&](HeadlessWindowState& s) { s.title = text; });
}

// The image is not kept; the event says just which size was set, 1 for big and 0 for small.
void HeadlessDialog::SetIcon(const IconImage&, bool big) {
  if (!CheckThread()) return;
  Record(HeadlessEvent{HeadlessEvent::Kind::Icon, 0, {}, {}, {}, big ? 1 : 0, 0}, nullptr);
}

int HeadlessDialog::MessageBox(const std::u16string& text, const std::u16string& caption,
                               MessageBoxButtons buttons) {
  if (!CheckThread()) return kIdCancel;
  const MessageBoxCall call{text, caption, buttons};
  // Asked before recording, because the event carries the answer, and with no window lock held, so
  // the answering function may look at this dialog. Events it causes are logged ahead of this one.
  const int answer = toolkit_.AnswerMessageBox(call);
  HeadlessEvent e{HeadlessEvent::Kind::MessageBox, 0, text, caption, {},
                  static_cast<int>(buttons), answer};
  Record(e, [](HeadlessWindowState& s) { ++s.message_boxes; });
  return answer;
}

FileDialogResult HeadlessDialog::ShowFileOpenDialog(const FileDialogRequest& request) {
  if (!CheckThread()) return FileDialogResult{};
  const FileDialogResult result = toolkit_.AnswerFileDialog(request);
  // The event's three texts are the filter, the starting directory and the chosen path, in that
  // order.
  HeadlessEvent e{HeadlessEvent::Kind::FileDialog, 0, request.filter, request.initial_dir,
                  result.path, 0, result.answer};
  Record(e, [](HeadlessWindowState& s) { ++s.file_dialogs; });
  return result;
}

// No CheckThread here or in Post: the queue is how other threads hand work to the window.
bool HeadlessDialog::Invoke(const std::function<void()>& call) { return calls_.Invoke(call); }

void HeadlessDialog::Post(std::function<void()> call) { calls_.Post(std::move(call)); }

// The count goes up before the handler is called, so a thread waiting for it may go on while
// OnDeviceChange still runs. If data is an address, what it points to must last until the loop
// gets to this call.
void HeadlessDialog::PostDeviceChange(uint32_t event, uintptr_t data) {
  Post([this, event, data] {
    Record(HeadlessEvent{HeadlessEvent::Kind::DeviceChange, 0, {}, {}, {},
                         static_cast<int>(event), 0},
           [](HeadlessWindowState& s) { ++s.device_changes_delivered; });
    handler_.OnDeviceChange(event, data);
  });
}

// Whether the button can be clicked is decided when the call runs, not when it is posted: if a
// call queued earlier disables it, the click is logged as ClickIgnored and the handler hears
// nothing. An unknown id or a control that is no button ends the same way.
void HeadlessDialog::Click(int control_id) {
  Post([this, control_id] {
    bool clickable = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = state_.controls.find(control_id);
      clickable = it != state_.controls.end() && it->second.window_class == u"button" &&
                  it->second.enabled && it->second.visible;
    }
    Record(HeadlessEvent{clickable ? HeadlessEvent::Kind::Click : HeadlessEvent::Kind::ClickIgnored,
                         control_id, {}, {}, {}, 0, 0},
           nullptr);
    if (clickable) handler_.OnCommand(control_id);
  });
}

void HeadlessDialog::PressEnter() {
  Post([this] {
    // A focused push button takes Enter as a click; otherwise it is the
    // dialog's OK.
    std::optional<int> button;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (state_.focus) {
        const HeadlessControlState& s = state_.controls[*state_.focus];
        // The id is copied out so that the handler runs with the lock released; it will usually
        // call back into the window.
        if (s.window_class == u"button" && s.enabled && s.visible) button = s.id;
      }
    }
    if (button) {
      Record(HeadlessEvent{HeadlessEvent::Kind::Click, *button, {}, {}, {}, 0, 0}, nullptr);
      handler_.OnCommand(*button);
      return;
    }
    Record(HeadlessEvent{HeadlessEvent::Kind::Ok, 0, {}, {}, {}, 0, 0}, nullptr);
    handler_.OnOK();
  });
}

// Closes nothing by itself: the window stays until the handler calls EndDialog. The same goes for
// CloseBox.
void HeadlessDialog::PressEscape() {
  Post([this] {
    Record(HeadlessEvent{HeadlessEvent::Kind::Cancel, 0, {}, {}, {}, 0, 0}, nullptr);
    handler_.OnCancel();
  });
}

void HeadlessDialog::CloseBox() {
  Post([this] {
    Record(HeadlessEvent{HeadlessEvent::Kind::Close, 0, {}, {}, {}, 0, 0}, nullptr);
    handler_.OnClose();
  });
}

// A copy, so the caller can read it at leisure while the dialog goes on changing.
HeadlessWindowState HeadlessDialog::State() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::vector<HeadlessEvent> HeadlessDialog::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

// The condition is tested under mutex_, so it must look at the state it is given; calling State()
// or Events() from it would deadlock. False means the time ran out with the condition still unmet.
// On the dialog's own thread it would hold up the loop.
bool HeadlessDialog::WaitFor(const std::function<bool(const HeadlessWindowState&)>& condition,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return condition(state_); });
}

// An ended dialog counts too, or one that finished quickly would cost the whole timeout; true
// therefore does not mean it is still running.
bool HeadlessDialog::WaitUntilRunning(std::chrono::milliseconds timeout) const {
  return WaitFor([](const HeadlessWindowState& s) { return s.running || s.ended; }, timeout);
}

bool HeadlessDialog::WaitUntilEnded(std::chrono::milliseconds timeout) const {
  return WaitFor([](const HeadlessWindowState& s) { return s.ended; }, timeout);
}

// --- toolkit ------------------------------------------------------------------------------

class HeadlessToolkit::HookedFile : public ReadableFile {
 public:
  HookedFile(HeadlessToolkit& toolkit, std::unique_ptr<ReadableFile> file, std::u16string path,
             uint32_t open_number)
      : toolkit_(toolkit), file_(std::move(file)), path_(std::move(path)),
        open_number_(open_number) {
    ++toolkit_.files_open_;
  }
  ~HookedFile() override { --toolkit_.files_open_; }

  bool Seek(uint64_t offset) override {
    if (!file_->Seek(offset)) return false;
    // Moved only after the real seek worked, so that the offset shown to the read hook stays true.
    position_ = offset;
    return true;
  }
  // The hook is asked first; with no value from it the real file is read. A negative value fails
  // the read and moves nothing. Any other gives that many zero bytes, at most count: at position
  // 100 with count 512, a hook value of 1000 yields 512 zeros and position 612, and 0 reads as the
  // end of the file.
  int64_t Read(void* buffer, uint32_t count) override {
    const FileReadCall call{path_, open_number_, position_, count};
    if (auto forced = toolkit_.HookRead(call)) {
      if (*forced < 0) return -1;
      const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(*forced, count));
      std::memset(buffer, 0, n);
      position_ += n;
      // The real file skips the bytes that were made up, so a later read without the hook goes on
      // from the right place.
      file_->Seek(position_);
      return n;
    }
    const int64_t n = file_->Read(buffer, count);
    if (n > 0) position_ += static_cast<uint64_t>(n);
    return n;
  }

 private:
  HeadlessToolkit& toolkit_;
  std::unique_ptr<ReadableFile> file_;
  std::u16string path_;
  uint32_t open_number_;
  uint64_t position_ = 0;
};


HeadlessToolkit::HeadlessToolkit() = default;
HeadlessToolkit::~HeadlessToolkit() = default;

// An empty function brings back the default answer, kIdOk. A message box already being answered
// keeps the old function, of which it holds a copy.
void HeadlessToolkit::SetMessageBoxAnswer(MessageBoxAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  message_box_answer_ = std::move(answer);
}

void HeadlessToolkit::SetFileDialogAnswer(FileDialogAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  file_dialog_answer_ = std::move(answer);
}

// Does not touch the process's real directory; nullopt makes CurrentDirectory report that one
// again.
void HeadlessToolkit::SetCurrentDirectory(std::optional<std::u16string> directory) {
  std::lock_guard<std::mutex> lock(mutex_);
  current_directory_ = std::move(directory);
}

void HeadlessToolkit::SetReadHook(ReadHook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  read_hook_ = std::move(hook);
}

void HeadlessToolkit::SetObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

// The dialog created last, or null once it is gone. Its creator owns it and may destroy it, so the
// pointer must not be kept beyond that.
HeadlessDialog* HeadlessToolkit::Dialog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dialog_;
}

std::vector<MessageBoxCall> HeadlessToolkit::MessageBoxes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return message_boxes_;
}

std::vector<FileDialogRequest> HeadlessToolkit::FileDialogs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_dialogs_;
}

std::unique_ptr<DialogWindow> HeadlessToolkit::CreateDialogWindow(const DialogTemplate& tmpl,
                                                                  DialogHandler& handler) {
  auto dialog = std::make_unique<HeadlessDialog>(*this, tmpl, handler);
  std::lock_guard<std::mutex> lock(mutex_);
  dialog_ = dialog.get();
  return dialog;
}

void HeadlessToolkit::DialogGone(HeadlessDialog* dialog) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An older dialog may go after a newer one was made: with A and then B created, the end of A
  // must leave B in place.
  if (dialog_ == dialog) dialog_ = nullptr;
}

std::unique_ptr<ThreadHandle> HeadlessToolkit::CreateThread(std::function<void()> entry) {
  if (thread_creation_fails_.load()) return nullptr;
  // Counted before the thread exists; otherwise a short entry could take the count below zero
  // before it was raised.
  const uint32_t running = ++threads_running_;
  uint32_t seen = max_threads_running_.load();
  // Raises the maximum unless another thread has raised it further. A failed exchange reloads
  // seen: with running 3 and seen 2, if another thread stores 4 meanwhile, 3 > 4 is false and the
  // loop ends.
  while (running > seen && !max_threads_running_.compare_exchange_weak(seen, running)) {
  }
  auto inner = Toolkit::CreateThread([this, entry = std::move(entry)] {
    entry();
    --threads_running_;
  });
  if (inner == nullptr) {
    // No thread will run the decrement above, so it is made here.
    --threads_running_;
    return nullptr;
  }
  ++threads_started_;
  return inner;
}

std::u16string HeadlessToolkit::CurrentDirectory() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_directory_) return *current_directory_;
  }
  return Toolkit::CurrentDirectory();
}

std::unique_ptr<ReadableFile> HeadlessToolkit::OpenForReading(const std::u16string& path) {
  auto file = Toolkit::OpenForReading(path);
  if (file == nullptr) return nullptr;
  uint32_t number = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts successful openings by the path as written: the third opening of the same text gets
    // 3, and another spelling of that path starts at 1.
    number = ++opens_[path];
  }
  return std::make_unique<HookedFile>(*this, std::move(file), path, number);
}

// The call is logged before it is answered, so the answering function already finds it in
// MessageBoxes(). It runs on a copy with the lock released and may therefore call the toolkit,
// even to replace itself.
int HeadlessToolkit::AnswerMessageBox(const MessageBoxCall& call) {
  MessageBoxAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    message_boxes_.push_back(call);
    answer = message_box_answer_;
  }
  return answer ? answer(call) : kIdOk;
}

FileDialogResult HeadlessToolkit::AnswerFileDialog(const FileDialogRequest& request) {
  FileDialogAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    file_dialogs_.push_back(request);
    answer = file_dialog_answer_;
  }
  return answer ? answer(request) : FileDialogResult{};
}

void HeadlessToolkit::Notify(const HeadlessEvent& event) {
  Observer observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observer = observer_;
  }
  if (observer) observer(event);
}

// No value, also when no hook is set, leaves the read to the real file.
std::optional<int64_t> HeadlessToolkit::HookRead(const FileReadCall& call) {
  ReadHook hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = read_hook_;
  }
  return hook ? hook(call) : std::nullopt;
}
