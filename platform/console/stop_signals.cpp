#include "platform/console/stop_signals.h"

#include <csignal>

namespace {
// A handler may touch nothing but these.
volatile std::sig_atomic_t g_interrupts = 0;
volatile std::sig_atomic_t g_termination = 0;

extern "C" void OnStopSignal(int signal) {
  if (signal == SIGINT) {
    if (g_interrupts < 1000) g_interrupts = g_interrupts + 1;
  } else if (g_termination == 0) {
    g_termination = signal;
  }
}

void (*g_previous_int)(int) = SIG_DFL;
void (*g_previous_term)(int) = SIG_DFL;
#ifdef SIGHUP
void (*g_previous_hup)(int) = SIG_DFL;
#endif
}  // namespace

StopSignals::StopSignals() {
  g_interrupts = 0;
  g_termination = 0;
  g_previous_int = std::signal(SIGINT, OnStopSignal);
  g_previous_term = std::signal(SIGTERM, OnStopSignal);
#ifdef SIGHUP
  g_previous_hup = std::signal(SIGHUP, OnStopSignal);
#endif
}

StopSignals::~StopSignals() {
  std::signal(SIGINT, g_previous_int == SIG_ERR ? SIG_DFL : g_previous_int);
  std::signal(SIGTERM, g_previous_term == SIG_ERR ? SIG_DFL : g_previous_term);
#ifdef SIGHUP
  std::signal(SIGHUP, g_previous_hup == SIG_ERR ? SIG_DFL : g_previous_hup);
#endif
}

int StopSignals::Interrupts() const { return g_interrupts; }
int StopSignals::Termination() const { return g_termination; }
int StopSignals::ExitCode(int signal) { return 128 + signal; }
int StopSignals::InterruptSignal() { return SIGINT; }
