#include "platform/console/stop_signals.h"

#include <atomic>
#include <csignal>
#include <mutex>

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

// Several updates may run at once, each holding the signals: the first
// holder installs the handlers, the last puts the previous ones back.
std::mutex g_mutex;
int g_holders = 0;
void (*g_previous_int)(int) = SIG_DFL;
void (*g_previous_term)(int) = SIG_DFL;
#ifdef SIGHUP
void (*g_previous_hup)(int) = SIG_DFL;
#endif

void Restore(int signal, void (*previous)(int)) {
  std::signal(signal, previous == SIG_ERR ? SIG_DFL : previous);
}
}  // namespace

StopSignals::StopSignals() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_holders++ == 0) {
    g_interrupts = 0;
    g_termination = 0;
    g_previous_int = std::signal(SIGINT, OnStopSignal);
    g_previous_term = std::signal(SIGTERM, OnStopSignal);
#ifdef SIGHUP
    g_previous_hup = std::signal(SIGHUP, OnStopSignal);
#endif
  }
  // Only what comes from now on is this holder's.
  interrupts_before_ = g_interrupts.load();
}

StopSignals::~StopSignals() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (--g_holders > 0) return;
  Restore(SIGINT, g_previous_int);
  Restore(SIGTERM, g_previous_term);
#ifdef SIGHUP
  Restore(SIGHUP, g_previous_hup);
#endif
}

int StopSignals::Interrupts() const { return g_interrupts.load() - interrupts_before_; }
int StopSignals::Termination() const { return g_termination.load(); }
int StopSignals::ExitCode(int signal) { return 128 + signal; }
int StopSignals::InterruptSignal() { return SIGINT; }

void IgnoreClosedPipes() {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
}
