// Figure 5 on the Qt toolkit: event-loop stalls during a whole update through
// CUpdateDlg on QtDialog (offscreen unless QT_QPA_PLATFORM says otherwise),
// against the paced receiver. Qt's message boxes and file dialog are real
// here; a scripted user answers whichever is open, from the loop itself.
#include <benchmark/benchmark.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "bench/loop_probe.h"
#include "firmware/device_state.h"
#include "platform/qt/qt_toolkit.h"
#include "platform/sim/sim_hid_bus.h"
#include "res/resources.h"
#include "ui/updatedlg.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kNewVersion = 0x000000D7;

void EnsureApplication() {
  static QApplication* app = nullptr;
  if (app != nullptr) return;
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "vu_bench";
  static char* argv[] = {name, nullptr};
  app = new QApplication(argc, argv);
}

// The dialog of the kind asked for that is open now, or null.
template <typename Dialog>
Dialog* OpenDialog() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<Dialog*>(window);
    if (dialog != nullptr && dialog->isVisible()) return dialog;
  }
  return nullptr;
}

// The user: picks the file in the file dialog and answers OK to a message box.
void AnswerOpenDialog(const QString& path) {
  if (auto* files = OpenDialog<QFileDialog>()) {
    files->selectFile(path);
    // A dialog that lists another directory by the same name may not take
    // the selection; typing the path does.
    if (files->selectedFiles().isEmpty()) {
      if (auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
        name->setText(path);
      }
    }
    // As a double click on the file would, once the dialog has taken the
    // choice (it may still be reading the directory: then on a later call).
    const QStringList chosen = files->selectedFiles();
    if (!chosen.isEmpty() && QFileInfo(chosen.first()) == QFileInfo(path)) {
      static_cast<QDialog*>(files)->done(QDialog::Accepted);
    }
  } else if (auto* box = OpenDialog<QMessageBox>()) {
    if (QAbstractButton* ok = box->button(QMessageBox::Ok)) ok->click();
  }
}

// The probe's samples, or nothing when the update did not succeed.
std::vector<double> RunQtUpdate(uint32_t kib) {
  ScopedTimedTrace timed_trace;
  EnsureApplication();
  const uint32_t region = kib * 1024;
  BenchDatFile dat(region);
  SimHidBus bus;
  bus.KeepLogs(false);
  ReceiverConfig config;
  config.start_mode = ReceiverMode::Boot;
  config.app_zone_addr = kBenchZoneAddr;
  config.zone_size = std::max<uint32_t>(config.zone_size, region);
  config.next_version = kNewVersion;
  config.usb_pacing = true;
  config.keep_output_log = false;
  ReceiverModel& receiver = bus.AddReceiver(config);

  QtToolkit toolkit([] { return kLangEnglishUs; });
  CUpdateDlg dlg(bus, toolkit);
  QtDialog* window = toolkit.Dialog();
  if (window == nullptr) return {};
  const QString path = QString::fromStdString(dat.Path());
  std::vector<double> samples;
  bool ok = false;
  std::thread user([&] {
    const auto deadline = Clock::now() + 60s;
    // Invoke runs nothing until the loop is running.
    while (!window->Invoke([] {}) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    LoopProbe probe(*window);
    bool finished = false;
    while (!finished && Clock::now() < deadline) {
      window->Invoke([&] {
        AnswerOpenDialog(path);
        // Done once the dialog has followed the receiver back.
        finished = !dlg.UpdateRunning() && dlg.Session().AppVersion() == kNewVersion;
      });
      if (!finished) std::this_thread::sleep_for(10ms);
    }
    probe.Stop();
    samples = probe.Samples();
    ok = finished && receiver.UpdateVerified();
    // A run that went wrong may have left a dialog open, whose loop would
    // keep the dialog's own from ending: close them for a while first.
    for (int i = 0; !finished && i < 100; ++i) {
      window->Invoke([] {
        if (auto* files = OpenDialog<QFileDialog>()) static_cast<QDialog*>(files)->done(QDialog::Rejected);
        if (auto* box = OpenDialog<QMessageBox>()) box->done(QDialog::Rejected);
      });
      std::this_thread::sleep_for(20ms);
    }
    window->Post([window] { window->EndDialog(kIdCancel); });
  });
  dlg.DoModal();
  user.join();
  return ok ? samples : std::vector<double>{};
}

void QtLoopStalls(benchmark::State& state) {
  const uint32_t kib = static_cast<uint32_t>(state.range(0));
  std::vector<double> samples;
  for (auto _ : state) {
    for (int i = 0; i < Repeats(); ++i) {
      const std::vector<double> run = RunQtUpdate(kib);
      if (run.empty()) {
        state.SkipWithError("the update did not succeed");
        return;
      }
      samples.insert(samples.end(), run.begin(), run.end());
    }
  }
  ShowStalls(state, "5-qt", kib, samples);
}

}  // namespace

void RegisterQtStalls() { RegisterPerSize("fig5_loop_stalls_qt", QtLoopStalls); }
