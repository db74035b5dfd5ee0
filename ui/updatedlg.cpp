#include "ui/updatedlg.h"

#include <cstring>
#include <deque>
#include <utility>

#include "diag/trace.h"
#include "res/resources.h"
#include "ui/control.h"
#include "ui/lang.h"

namespace {
// The current directory as the file dialog takes it: at most 255 characters
// and the terminator. A longer one does not fit.
constexpr size_t kCurrentDirBufferChars = 256;
// How often a receiver that another updater holds is looked at again: that
// updater's end is told by no event.
constexpr uint32_t kBusyLookMs = 500;
}  // namespace

// What the lifecycle tells, in order, kept until the handler that fed it
// has returned: the dialog renders it then (Render), never from inside the
// lifecycle. The worker's write tells its end here too; the dialog reads it
// once the worker has been joined.
struct CUpdateDlg::Cycle {
  struct Told {
    enum Kind { Ready, InBootLoader, Busy, Ended } kind;
    bool in_boot_loader = false;
    uint32_t holder_pid = 0;
  };
  std::deque<Told> told;
};

// What the session asks and tells, shown in the dialog's controls and
// boxes; runs on the worker, and every such call reaches the window through
// Invoke. What the lifecycle says is kept in the Cycle.
class CUpdateDlg::View : public UpdateListener {
 public:
  explicit View(CUpdateDlg& dlg) : dlg_(dlg) {}

  std::optional<std::u16string> ChooseFile() override {
    FileDialogRequest request;
    request.open = true;
    request.default_ext = u"*.*";
    request.initial_file = u"";
    request.flags = kOfnHideReadOnly | kOfnOverwritePrompt;
    request.filter = dlg_.GetLangString(kTextFileType) + kDatFilter;
    // A directory that does not fit the buffer leaves the dialog on its own
    // default directory.
    const std::u16string current = dlg_.toolkit_.CurrentDirectory();
    if (current.size() < kCurrentDirBufferChars) request.initial_dir = current;
    DialogWindow* window = dlg_.window_.get();
    FileDialogResult chosen;
    if (window == nullptr || !window->Invoke([&] { chosen = window->ShowFileOpenDialog(request); }) ||
        chosen.answer != kIdOk) {
      return std::nullopt;
    }
    return chosen.path;
  }

  bool ConfirmVersions(uint32_t file_version, uint32_t device_version) override {
    const std::u16string msg =
        FormatVersionConfirmation(dlg_.GetLangString(kTextNewFirmware), file_version,
                                  dlg_.GetLangString(kTextCurrentIs), device_version,
                                  dlg_.GetLangString(kTextVersionUnknown));
    return dlg_.ShowMessage(msg, MessageBoxButtons::OkCancel) != kIdCancel;
  }

  void ShowFileProblem(const char16_t* text) override {
    dlg_.ShowMessage(text, MessageBoxButtons::Ok);
  }

  void OnStage(UpdateStage stage) override {
    if (stage == UpdateStage::Preparing) dlg_.update_button_->EnableWindow(false);
    // From the erase to the CRC check a close is a question.
    if (stage == UpdateStage::Erasing || stage == UpdateStage::Restarting) {
      const bool writing = stage == UpdateStage::Erasing;
      DialogWindow* window = dlg_.window_.get();
      if (window != nullptr) {
        window->Invoke([&] {
          dlg_.SetWriting(writing);
          // Checked: the instructions again as the receiver restarts.
          if (!writing && dlg_.hint_ == kTextWriting) dlg_.ShowHint(dlg_.Instructions());
        });
      }
    }
  }

  void OnProgress(int position) override { dlg_.progress_bar_->SetPos(position); }

  // A close asked for during the write stops it after the current block.
  bool StopRequested() override { return dlg_.stop_asked_.load(); }

  void OnSucceeded() override {
    dlg_.progress_bar_->SetPos(0);
    dlg_.ShowMessage(FormatSuccessMessage(dlg_.GetLangString(kTextUpgraded)),
                     MessageBoxButtons::Ok);
    dlg_.done_label_->ShowWindow(true);
    dlg_.update_button_->EnableWindow(false);
  }

  // The lifecycle's events, kept in the Cycle.
  void OnReady(bool found_in_boot_loader) override {
    dlg_.cycle_->told.push_back({Cycle::Told::Ready, found_in_boot_loader});
  }
  void OnInBootLoader() override { dlg_.cycle_->told.push_back({Cycle::Told::InBootLoader}); }
  void OnBusy(uint32_t holder_pid) override {
    dlg_.cycle_->told.push_back({Cycle::Told::Busy, false, holder_pid});
  }
  void OnLockProblem(const std::string& problem) override {
    TraceRaw(u"no update lock: " + Utf8ToUtf16(problem) + u"\n");
  }
  void OnEnded(LifecycleEnd) override { dlg_.cycle_->told.push_back({Cycle::Told::Ended}); }

 private:
  CUpdateDlg& dlg_;
};

CUpdateDlg::CUpdateDlg(HidPlatform& platform, Toolkit& toolkit)
    : toolkit_(toolkit),
      window_(toolkit.CreateDialogWindow(UpdateDialogTemplate(), *this)),
      session_(platform),
      view_(std::make_unique<View>(*this)),
      cycle_(std::make_unique<Cycle>()),
      wait_timer_(toolkit.CreateTimer()),
      busy_timer_(toolkit.CreateTimer()) {
  MakeLifecycle(LifecycleOptions{});
  m_hIcon = toolkit_.LoadIcon(IDI_UPDATE);
  m_hUpdateThread = nullptr;
  session_.State().device_kind = KIND_NONE;
}

CUpdateDlg::~CUpdateDlg() {
  wait_timer_->Cancel();
  busy_timer_->Cancel();
  // The loop only ends once no worker runs; should a toolkit end it anyway,
  // the worker's calls to the window now return at once, and it is waited
  // for before anything it uses goes.
  m_hUpdateThread.reset();
}

void CUpdateDlg::MakeLifecycle(LifecycleOptions options) {
  // The dialog asks for the file in the boot loader, and locks a receiver
  // only while its update runs; its cycle begins again after each.
  options.cycle = LifecycleOptions::Cycle::Repeating;
  options.inhibitor = toolkit_.WriteInhibitor();
  options.waits = waits_;
  // The old one lets go of the session before the new one takes it.
  lifecycle_.reset();
  lifecycle_ = std::make_unique<UpdateLifecycle>(session_, *view_, std::move(options));
  lifecycle_->SetStopRequest([this] { return stop_asked_.load(); });
}

void CUpdateDlg::SetWaits(uint32_t boot_loader_ms, uint32_t return_ms) {
  waits_.boot_loader = std::chrono::milliseconds(boot_loader_ms);
  waits_.return_after_write = std::chrono::milliseconds(return_ms);
  MakeLifecycle(lifecycle_options_);
}

void CUpdateDlg::UseUpdateLocks(UpdateLocks* locks,
                                std::function<std::string(const std::u16string&)> key_of) {
  lifecycle_options_.locks = locks;
  lifecycle_options_.lock_key_of = std::move(key_of);
  MakeLifecycle(lifecycle_options_);
}

uint32_t UpdateThreadProc(void* dialog) {
  auto* dlg = static_cast<CUpdateDlg*>(dialog);
  dlg->RunFirmwareUpdate();
  dlg->PostUpdateFinished();
  return 0;
}

int CUpdateDlg::SelectFirmwareFile(uint16_t product_code) {
  selected_ = FirmwareImage{};
  m_UpdateOutcome = session_.SelectFirmware(toolkit_, *view_, product_code, &selected_);
  return m_UpdateOutcome == UpdateOutcome::Succeeded ? 1 : 0;
}

void CUpdateDlg::RunFirmwareUpdate() {
  m_UpdateOutcome = UpdateOutcome::NotRun;
  if (!SelectFirmwareFile(ProductCodeForKind(session_.Kind()))) {
    lifecycle_->End(LifecycleEnd::Declined);
    return;
  }
  m_UpdateOutcome = lifecycle_->Write(selected_);
  selected_ = FirmwareImage{};
}

void CUpdateDlg::Render() {
  while (!cycle_->told.empty()) {
    const Cycle::Told told = cycle_->told.front();
    cycle_->told.pop_front();
    if (told.kind == Cycle::Told::Ended) {
      ShowUpdateEnd();
      if (CloseIfPending()) break;
      continue;
    }
    // A close waits for the update only as long as one runs.
    if (!UpdateRunning() && lifecycle_->Phase() != LifecyclePhase::Switching && CloseIfPending()) {
      break;
    }
    switch (told.kind) {
      case Cycle::Told::Busy:
        update_button_->EnableWindow(false);
        ShowBusy(told.holder_pid);
        break;
      // Found in its boot loader: its update begins at once, as when it
      // comes back there after the switch, unless it waits for a click.
      case Cycle::Told::Ready:
        if (!told.in_boot_loader) break;
        if (lifecycle_->AwaitsClick()) {
          ShowAwaitingClick();
        } else {
          lifecycle_->Proceed();
        }
        break;
      // The worker owns the lifecycle from here: nothing told before it is
      // left, and what it tells is read once it has been joined.
      case Cycle::Told::InBootLoader:
        cycle_->told.clear();
        StartWorker();
        if (UpdateRunning()) return;
        break;
      case Cycle::Told::Ended: break;
    }
  }
  cycle_->told.clear();
  // A switch not taken (the receiver back in application mode) ends a
  // close's wait.
  if (!UpdateRunning() && lifecycle_->Phase() != LifecyclePhase::Switching) CloseIfPending();
}

void CUpdateDlg::StartWorker() {
  // One worker at a time; the dialog holds device changes while one runs,
  // so this only guards against a caller that does not.
  if (UpdateRunning()) return;
  // The button may be on for a receiver that waited in its boot loader;
  // the worker owns the receiver now.
  ShowHint(Instructions());
  update_button_->EnableWindow(false);
  m_hUpdateThread = toolkit_.CreateThread([this] { UpdateThreadProc(this); });
  // No worker: nothing touched, the receiver waits in its boot loader for
  // a later arrival, or a press on the button.
  if (m_hUpdateThread == nullptr) lifecycle_->End(LifecycleEnd::Declined);
}

void CUpdateDlg::FollowWait() {
  const uint32_t generation = ++wait_generation_;
  const std::optional<std::chrono::milliseconds> bound = lifecycle_->WaitBound();
  if (!bound) {
    wait_timer_->Cancel();
    return;
  }
  DialogWindow* window = window_.get();
  wait_timer_->Start(static_cast<uint32_t>(bound->count()), [this, window, generation] {
    window->Post([this, generation] { OnWaitOver(generation); });
  });
}

void CUpdateDlg::OnWaitOver(uint32_t generation) {
  // A wait begun since, or one the worker's update has taken over.
  if (generation != wait_generation_ || UpdateRunning() || !lifecycle_->AwaitingRestart()) return;
  const bool switching = lifecycle_->Phase() == LifecyclePhase::Switching;
  lifecycle_->TimeUp();
  // Said once the update has ended and let go of the receiver.
  TraceRaw(switching ? u"receiver not in its boot loader within the wait\n"
                     : u"receiver not back within the wait\n");
  Render();
  // Not come in its boot loader, or not back: what stands there now is
  // probed again, and a receiver in application mode is offered anew.
  if (ended_) return;
  CheckDevice(UpdateLifecycle::kChangeArrival);
  Render();
}

void CUpdateDlg::ShowAwaitingClick() {
  done_label_->ShowWindow(false);
  ShowHint(lifecycle_->HandedOver() ? kTextInBootLoader : ResultOf(lifecycle_->EndCode()).hint);
  update_button_->EnableWindow(true);
}

int CUpdateDlg::Instructions() const {
  return lifecycle_->OtherWaiting() ? kTextOtherWaits : kTextHint;
}

void CUpdateDlg::SetWriting(bool writing) {
  if (writing_ == writing) return;
  writing_ = writing;
  window_->GuardClose(writing);
  // A close put off before the erase keeps its own hint.
  if (writing && !close_pending_) ShowHint(kTextWriting);
}

void CUpdateDlg::AskStop() {
  // One question at a time; a stop already asked needs none.
  if (asking_ || stop_asked_) return;
  asking_ = true;
  const int answer =
      ShowMessage(GetLangString(kTextStopQuestion), MessageBoxButtons::OkCancelDefaultCancel);
  asking_ = false;
  // The write may have ended while the question was open: nothing to stop.
  if (answer == kIdOk && writing_) stop_asked_ = true;
}

bool CUpdateDlg::CloseIfPending() {
  if (!close_pending_) return false;
  window_->EndDialog(*close_pending_);
  close_pending_.reset();
  ended_ = true;
  return true;
}

void CUpdateDlg::ShowBusy(uint32_t holder_pid) {
  DialogWindow* window = window_.get();
  busy_timer_->Start(kBusyLookMs, [this, window] { window->Post([this] { OnBusyLook(); }); });
  // No lock to be had at all (a planted file, no folder every user shares):
  // nobody else holds the receiver, and the hint says what stands in the way.
  const std::string& problem = lifecycle_->LockRefusal().problem;
  if (!problem.empty()) {
    std::u16string text = GetLangString(kTextNoLock);
    const size_t at = text.find(u"%s");
    if (at != std::u16string::npos) text.replace(at, 2, Utf8ToUtf16(problem));
    if (hint_ == kTextNoLock && lock_problem_ == problem) return;
    hint_ = kTextNoLock;
    lock_problem_ = problem;
    hint_label_->SetWindowText(text);
    return;
  }
  if (hint_ == kTextBusy && busy_pid_ == holder_pid) return;
  const std::string pid = std::to_string(holder_pid);
  const std::u16string pid16(pid.begin(), pid.end());
  std::u16string text = GetLangString(kTextBusy);
  const size_t at = text.find(u"%u");
  if (at != std::u16string::npos) text.replace(at, 2, pid16);
  hint_ = kTextBusy;
  busy_pid_ = holder_pid;
  hint_label_->SetWindowText(text);
  TraceRaw(u"receiver held by process " + pid16 + u"\n");
}

void CUpdateDlg::OnBusyLook() {
  if ((hint_ != kTextBusy && hint_ != kTextNoLock) || UpdateRunning()) return;
  CheckDevice(UpdateLifecycle::kChangeArrival);
  Render();
}

int CUpdateDlg::DoModal() { return window_ != nullptr ? window_->RunModal() : -1; }

std::u16string CUpdateDlg::GetLangString(int offset) const {
  return toolkit_.LoadString(StringId(toolkit_.UserDefaultUILanguage(), offset));
}

int CUpdateDlg::ShowMessage(const std::u16string& text, MessageBoxButtons buttons) {
  const std::u16string caption = GetLangString(kTextTitle);
  int answer = kIdCancel;
  if (window_ != nullptr) {
    window_->Invoke([&] { answer = window_->MessageBox(text, caption, buttons); });
  }
  return answer;
}

CControl* CUpdateDlg::AddControl(int id) {
  controls_.push_back(std::make_unique<CControl>(*window_, window_->GetDlgItem(id), id));
  return controls_.back().get();
}

bool CUpdateDlg::OnInitDialog() {
  DialogWindow& window = *window_;

  if (m_hIcon != nullptr) {
    window.SetIcon(*m_hIcon, true);
    window.SetIcon(*m_hIcon, false);
  }

  note_label_ = AddControl(IDC_NOTE);
  if (toolkit_.UserDefaultUILanguage() != kLangChinesePrc) {
    note_label_->SetWindowText(kNoteDecoration);
  }

  update_button_ = AddControl(IDC_USB_UPDATE);
  progress_bar_ = AddControl(IDC_PROGRESS);

  done_label_ = AddControl(IDC_STATIC);
  done_label_->ShowWindow(false);
  done_label_->SetWindowText(GetLangString(kTextUpgraded));

  hint_label_ = AddControl(IDC_HINT);
  hint_label_->SetWindowText(GetLangString(kTextHint));
  hint_ = kTextHint;

  progress_bar_->SetRange(0, 100);
  progress_bar_->SetPos(0);

  update_button_->SetWindowText(GetLangString(kTextUsbUpdate));

  session_.Hid().SetNotifyTarget(&window);
  session_.State().app_version = VERSION_NONE;

  CheckDevice(UpdateLifecycle::kChangeArrival);
  if (!present_) update_button_->EnableWindow(false);
  Render();

  window.SetWindowText(GetLangString(kTextTitle));
  return true;
}

void CUpdateDlg::OnCommand(int control_id) {
  if (control_id == IDC_USB_UPDATE) OnBnClickedUsbUpdate();
}

void CUpdateDlg::OnBnClickedUsbUpdate() {
  // The worker owns the receiver while it runs.
  if (UpdateRunning()) return;
  // What a click does is the lifecycle's: the switch of the receiver shown,
  // the update of one that waits in its boot loader, or, while the switch
  // is awaited, the same receiver looked at again; never another one.
  if (lifecycle_->Proceed() && lifecycle_->Phase() == LifecyclePhase::Switching) {
    done_label_->ShowWindow(false);
    FollowWait();
  }
  Render();
}

bool CUpdateDlg::OnDeviceChange(uint32_t event, uintptr_t) {
  const uint32_t change = UpdateLifecycle::ChangeOf(event);
  if (change == 0) return true;
  // A search now would share the receiver with the worker: hold the change
  // until the worker has ended.
  if (UpdateRunning()) {
    held_changes_ |= change;
    return true;
  }
  CheckDevice(change);
  Render();
  return true;
}

// One search for any set of changes: what each change does when the
// receiver is found or missing.
void CUpdateDlg::CheckDevice(uint32_t changes) {
  const Sighting seen = lifecycle_->SearchAndProbe(changes);
  // The receiver told to restart has not left yet: nothing has changed.
  if (seen.leaving) return;
  present_ = seen.found;
  if (seen.found) {
    // The lifecycle told who holds it.
    if (seen.busy) return;
    if (hint_ == kTextNoAccess || hint_ == kTextBusy || hint_ == kTextNoLock) ShowHint(Instructions());
    if (seen.probed) {
      if (seen.probe == ProbeResult::AppReady) {
        ShowHint(Instructions());
        update_button_->EnableWindow(true);
      }
    } else if ((changes & UpdateLifecycle::kChangeNodes) != 0 && session_.AppVersion() != VERSION_NONE) {
      update_button_->EnableWindow(true);
    }
    return;
  }
  ShowReceiverMissing();
  if ((changes & (UpdateLifecycle::kChangeNodes | UpdateLifecycle::kChangeRemoval)) == 0) return;
  update_button_->EnableWindow(false);
  if ((changes & UpdateLifecycle::kChangeRemoval) != 0) TraceRaw(GetLangString(kTextTitle));
  window_->SetWindowText(GetLangString(kTextTitle));
}

void CUpdateDlg::PostUpdateFinished() {
  window_->Post([this] { OnUpdateFinished(); });
}

void CUpdateDlg::OnUpdateFinished() {
  if (m_hUpdateThread != nullptr) {
    m_hUpdateThread->Join();
    m_hUpdateThread.reset();
  }
  SetWriting(false);
  if (m_UpdateFinishedHook) m_UpdateFinishedHook(m_UpdateOutcome);
  const uint32_t held = std::exchange(held_changes_, 0);
  // Gone while it was written, the receiver is said to be so.
  present_ = (held & UpdateLifecycle::kChangeRemoval) == 0;
  // A stop confirmed in the window leaves it open; the next update is
  // asked anew. A close asked for meanwhile is carried out now, once the
  // end is said.
  if (!close_pending_) stop_asked_ = false;
  Render();
  if (CloseIfPending() || ended_) return;
  // Ended with nothing more to say of the receiver: the instructions.
  if (hint_ == kTextWriting) ShowHint(Instructions());
  // Written: the return is awaited, within its bound.
  FollowWait();
  if (held != 0) {
    CheckDevice(held);
    Render();
  }
}

void CUpdateDlg::ShowUpdateEnd() {
  wait_timer_->Cancel();
  // The receiver the next update takes waits in its boot loader for a
  // click: left there after its write, or another that waited meanwhile.
  if (lifecycle_->HandedOver() ||
      (lifecycle_->AwaitsClick() && lifecycle_->Left() == ReceiverLeft::BootLoader)) {
    ShowAwaitingClick();
    return;
  }
  // Where the end leaves it, and how to go on from there: the table's.
  if (lifecycle_->Left() != ReceiverLeft::BootLoader) return;
  const UpdateResult& result = ResultOf(lifecycle_->EndCode());
  if (!present_) {
    if (result.hint_gone != 0) ShowHint(result.hint_gone);
    return;
  }
  if (result.hint == 0) return;
  ShowHint(result.hint);
  update_button_->EnableWindow(true);
}

void CUpdateDlg::ShowReceiverMissing() {
  // The close's hint stays while the receiver restarts.
  if (close_pending_) return;
  // A stopped update's receiver waits in its boot loader wherever it is.
  if (hint_ == kTextStoppedRetry || hint_ == kTextStoppedReplug) {
    ShowHint(kTextStoppedReplug);
    return;
  }
  const std::u16string denied = session_.DeniedReceiver();
  if (!denied.empty() && hint_ != kTextNoAccess) {
    TraceRaw(u"no access to " + denied + u"\n");
  }
  ShowHint(denied.empty() ? Instructions() : kTextNoAccess);
}

void CUpdateDlg::ShowHint(int offset) {
  if (offset == hint_) return;
  hint_ = offset;
  hint_label_->SetWindowText(GetLangString(offset));
}

void CUpdateDlg::EndOrDefer(int result) {
  // During an update (its worker, or the switch awaited) a close is its
  // stop request: the lifecycle answers it at its next safe point, and the
  // window closes there. Before the switch, or once written, nothing is
  // cut short by closing at once.
  if (UpdateRunning() || lifecycle_->Phase() == LifecyclePhase::Switching) {
    stop_asked_ = true;
    if (!close_pending_) {
      close_pending_ = result;
      // Otherwise the close would seem ignored until the update ends.
      ShowHint(kTextClosesAfterUpdate);
    }
    return;
  }
  window_->EndDialog(result);
}

bool CUpdateDlg::OnEndRequest() {
  // Nobody may be there to answer (a logout, a shutdown): no question. An
  // update under way stops at its next safe point, as on a confirmed stop,
  // and the window stays with the hint saying where the receiver waits.
  if (UpdateRunning() || lifecycle_->Phase() == LifecyclePhase::Switching) {
    stop_asked_ = true;
    return false;
  }
  window_->EndDialog(kIdCancel);
  return true;
}

// During the write Enter and Escape are no way to end it.
void CUpdateDlg::OnOK() {
  if (!writing_) EndOrDefer(kIdOk);
}

void CUpdateDlg::OnCancel() {
  if (!writing_) EndOrDefer(kIdCancel);
}

void CUpdateDlg::OnClose() {
  if (writing_) {
    AskStop();
    return;
  }
  EndOrDefer(kIdCancel);
}

void CUpdateDlg::StopAndClose(int result) { EndOrDefer(result); }

void CUpdateDlg::OnPaint(PaintContext& paint) {
  if (!paint.Minimized() || m_hIcon == nullptr) {
    paint.DefaultPaint();
    return;
  }
  paint.EraseIconBackground();
  const int x = (paint.ClientWidth() - paint.IconWidth() + 1) / 2;
  const int y = (paint.ClientHeight() - paint.IconHeight() + 1) / 2;
  paint.DrawIcon(x, y, *m_hIcon);
}

const IconImage* CUpdateDlg::OnQueryDragIcon() { return m_hIcon; }
