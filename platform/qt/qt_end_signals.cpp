/*
 * Carries end signals from the handler into the GUI loop through a non-blocking socket pair. The
 * handler writes one byte, the notifier wakes Answer, and Answer passes the request to the dialog
 * or lets the default action end the program. The pair is global, so only one QtEndSignals may
 * exist at a time.
 */
#include "platform/qt/qt_end_signals.h"

#include <cerrno>
#include <csignal>
#include <iterator>
#include <string>

#include <QSocketNotifier>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "diag/trace.h"
#include "platform/qt/qt_toolkit.h"

namespace {
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};
// [0]: the loop reads; [1]: the handler writes.
int g_pair[2] = {-1, -1};
struct sigaction g_previous[std::size(kEndSignals)];

extern "C" void OnEndSignal(int signal) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  // Non-blocking: with the pair full, the signals already in it say enough.
  [[maybe_unused]] const ssize_t written = ::write(g_pair[1], &number, 1);
  errno = saved;
}
}  // namespace

QtEndSignals::QtEndSignals(QtToolkit& toolkit) : toolkit_(toolkit) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pair) != 0) {
    // -1 tells the destructor that nothing was installed.
    g_pair[0] = g_pair[1] = -1;
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(g_pair[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Answer(); });
  struct sigaction action = {};
  action.sa_handler = OnEndSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // Last, because the handler needs the pair ready.
  for (size_t i = 0; i < std::size(kEndSignals); ++i) {
    ::sigaction(kEndSignals[i], &action, &g_previous[i]);
  }
}

QtEndSignals::~QtEndSignals() {
  if (g_pair[0] < 0) return;
  // Handlers go back first, so none writes to a closed descriptor.
  for (size_t i = 0; i < std::size(kEndSignals); ++i) {
    ::sigaction(kEndSignals[i], &g_previous[i], nullptr);
  }
  notifier_.reset();
  ::close(g_pair[0]);
  ::close(g_pair[1]);
  g_pair[0] = g_pair[1] = -1;
}

void QtEndSignals::Answer() {
  unsigned char number = 0;
  // One wake-up may stand for several signals; the read fails once the pair is empty.
  while (::read(g_pair[0], &number, 1) == 1) {
    const std::string line =
        "signal " + std::to_string(number) + ": the program is asked to end\n";
    TraceRaw(std::u16string(line.begin(), line.end()));
    QtDialog* dialog = toolkit_.Dialog();
    if (dialog != nullptr && dialog->Widget() != nullptr) {
      dialog->Handler().OnEndRequest();
      continue;
    }
    // No dialog to end: as the system would have it.
    ::signal(number, SIG_DFL);
    ::raise(number);
  }
}
