#include "platform/console/stop_signals.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <vector>

namespace {
// A handler may touch nothing but these: lock-free atomics.
std::atomic<int> g_interrupts{0};
std::atomic<int> g_termination{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int signal) {
  if (signal == SIGINT) {
    if (g_interrupts.load() < 1000) g_interrupts.fetch_add(1);
  } else {
    int none = 0;
    g_termination.compare_exchange_strong(none, signal);
  }
}

// Every signal whose default action ends the program, but the two that
// cannot be caught and those that a fault raises (SIGSEGV and its kind):
// each one would otherwise end it mid-write without a word. SIGPIPE is
// ignored for the whole program instead (IgnoreClosedPipes).
std::vector<int> StopSignalList() {
  std::vector<int> list = {SIGINT, SIGTERM};
#ifdef SIGHUP
  list.insert(list.end(), {SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                           SIGXCPU, SIGXFSZ});
#endif
#ifdef SIGPWR
  list.insert(list.end(), {SIGPWR, SIGIO, SIGSTKFLT});
#endif
#ifdef SIGRTMIN
  // The real-time ones the C library has left to programs.
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) list.push_back(signal);
#endif
  return list;
}

// Several updates may run at once, each holding the signals: the first
// holder installs the handlers, the last puts the previous ones back.
std::mutex g_mutex;
int g_holders = 0;
std::vector<int> g_signals;
std::vector<void (*)(int)> g_previous;
}  // namespace

StopSignals::StopSignals() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_holders++ == 0) {
    g_interrupts = 0;
    g_termination = 0;
    if (g_signals.empty()) g_signals = StopSignalList();
    g_previous.clear();
    for (const int signal : g_signals) g_previous.push_back(std::signal(signal, OnStopSignal));
  }
  // Only what comes from now on is this holder's.
  interrupts_before_ = g_interrupts.load();
}

StopSignals::~StopSignals() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (--g_holders > 0) return;
  for (size_t i = 0; i < g_signals.size(); ++i) {
    std::signal(g_signals[i], g_previous[i] == SIG_ERR ? SIG_DFL : g_previous[i]);
  }
}

int StopSignals::Interrupts() const { return g_interrupts.load() - interrupts_before_; }
int StopSignals::Termination() const { return g_termination.load(); }
int StopSignals::ExitCode(int signal) { return 128 + signal; }
int StopSignals::InterruptSignal() { return SIGINT; }

void IgnoreClosedPipes() {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef SIGXFSZ
  // A file grown past the size limit (ulimit -f) fails its write instead,
  // as a full disk does.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}
