#include "platform/web/web_coroutines.h"

#include <emscripten/emscripten.h>
#include <emscripten/fiber.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <vector>

namespace {

// The engine's deepest path (the dialog's loop, a message box's nested loop,
// the session's transactions) fits well in these.
constexpr size_t kCStackBytes = 512 * 1024;
constexpr size_t kAsyncifyStackBytes = 64 * 1024;
// The compiler takes the stack pointer to be 16-byte aligned and lays out
// a frame's objects by that; an allocation is only 8-byte aligned here, and
// a stack on it had the first element of a local table overwritten.
constexpr uintptr_t kStackAlign = 16;
static_assert(kCStackBytes % kStackAlign == 0 && kAsyncifyStackBytes % kStackAlign == 0);

char* Aligned(char* p) {
  return reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(p) + kStackAlign - 1) &
                                 ~(kStackAlign - 1));
}

// Returns to the browser until Module.vuWake() is called or `ms` have passed
// (ms < 0: no time-out). On Asyncify's own sleep, with one timer kept from
// wait to wait and moved only when a time-out comes sooner: a page that
// waits once per block must make next to no garbage, or the script's young
// heap fills during an update and its collection stops the thread for
// milliseconds at a time. A timer that rings for a wait already over only
// has the scheduler look again.
EM_JS(void, vu_wait_for_browser, (double ms), {
  const s = Module['vuSleeper'] || (Module['vuSleeper'] = {
    wakeUp: null, timer: null, at: Infinity, ms: -1,
    wake: () => {
      const wakeUp = s.wakeUp;
      if (wakeUp === null) return;
      s.wakeUp = null;
      Module['vuWake'] = null;
      // Not from here: the caller may be the program itself.
      queueMicrotask(wakeUp);
    },
    ring: () => { s.timer = null; s.at = Infinity; s.wake(); },
    // Made once, not once a wait: the wait's time-out comes in `ms`.
    sleep: (wakeUp) => {
      s.wakeUp = wakeUp;
      Module['vuWake'] = s.wake;
      if (s.ms < 0) return;
      const at = performance.now() + s.ms;
      if (at >= s.at) return;
      clearTimeout(s.timer);
      s.at = at;
      s.timer = setTimeout(s.ring, s.ms);
    },
  });
  s.ms = ms;
  Asyncify.handleSleep(s.sleep);
});

// Called once a block or more: a function of its own, not EM_ASM, whose
// arguments the runtime would gather into a fresh array each call.
EM_JS(void, vu_wake, (), {
  if (Module['vuWake']) Module['vuWake']();
});

}  // namespace

class Coroutine {
 public:
  explicit Coroutine(std::function<void()> entry)
      : entry_(std::move(entry)),
        c_stack_(new char[kCStackBytes + kStackAlign]),
        asyncify_stack_(new char[kAsyncifyStackBytes + kStackAlign]) {
    emscripten_fiber_init(&fiber_, &Coroutine::Entry, this, Aligned(c_stack_.get()), kCStackBytes,
                          Aligned(asyncify_stack_.get()), kAsyncifyStackBytes);
  }

  // Whether the scheduler may switch to it now; `timing` false while time-outs
  // are paused. The clock is read only for a wait that has a time-out and
  // is not over: each reading is a call out to the page's script.
  bool CanGoOn(bool timing) const {
    if (ended_) return false;
    if (!waiting_) return true;
    return (*ready_)() || (timing && deadline_ >= 0 && MonotonicMs() >= deadline_);
  }

  static void Entry(void* arg);

  std::function<void()> entry_;
  std::unique_ptr<char[]> c_stack_;
  std::unique_ptr<char[]> asyncify_stack_;
  emscripten_fiber_t fiber_{};
  bool ended_ = false;
  bool waiting_ = false;
  const std::function<bool()>* ready_ = nullptr;
  double deadline_ = -1;
  double since_ = 0;  // when the wait began
};

namespace {

struct Scheduler {
  emscripten_fiber_t fiber{};
  alignas(kStackAlign) char asyncify_stack[kAsyncifyStackBytes];
  std::list<std::shared_ptr<Coroutine>> coroutines;
  Coroutine* current = nullptr;
  double paused_since = -1;  // MonotonicMs() of the pause; -1: not paused
};

Scheduler& TheScheduler() {
  static Scheduler* scheduler = new Scheduler;
  return *scheduler;
}

// From a coroutine: back to the scheduler.
void SwitchToScheduler() {
  Scheduler& s = TheScheduler();
  emscripten_fiber_swap(&s.current->fiber_, &s.fiber);
}

}  // namespace

void Coroutine::Entry(void* arg) {
  auto* self = static_cast<Coroutine*>(arg);
  self->entry_();
  self->ended_ = true;
  // Never comes back: the scheduler frees it.
  SwitchToScheduler();
}

std::shared_ptr<Coroutine> StartCoroutine(std::function<void()> entry) {
  auto coroutine = std::make_shared<Coroutine>(std::move(entry));
  TheScheduler().coroutines.push_back(coroutine);
  WakeCoroutines();
  return coroutine;
}

bool CoroutineEnded(const Coroutine& coroutine) { return coroutine.ended_; }

Coroutine* CurrentCoroutine() { return TheScheduler().current; }

double MonotonicMs() { return emscripten_get_now(); }

bool WaitFor(const std::function<bool()>& ready, double deadline_ms) {
  if (ready()) return true;
  Coroutine* self = TheScheduler().current;
  if (self == nullptr) std::abort();  // only coroutines wait
  self->waiting_ = true;
  self->ready_ = &ready;
  self->deadline_ = deadline_ms;
  self->since_ = deadline_ms >= 0 ? MonotonicMs() : 0;
  SwitchToScheduler();
  self->waiting_ = false;
  self->ready_ = nullptr;
  return ready();
}

void WakeCoroutines() { vu_wake(); }

void PauseTimeouts(bool paused) {
  Scheduler& s = TheScheduler();
  if (paused == (s.paused_since >= 0)) return;
  if (paused) {
    s.paused_since = MonotonicMs();
    return;
  }
  const double now = MonotonicMs();
  for (const auto& c : s.coroutines) {
    // The part of the pause the wait has seen.
    if (c->waiting_ && c->deadline_ >= 0) c->deadline_ += now - std::max(c->since_, s.paused_since);
  }
  s.paused_since = -1;
  WakeCoroutines();
}

void RunAsCoroutines(std::function<void()> body) {
  Scheduler& s = TheScheduler();
  emscripten_fiber_init_from_current_context(&s.fiber, s.asyncify_stack, sizeof s.asyncify_stack);
  const std::shared_ptr<Coroutine> main_body = StartCoroutine(std::move(body));
  for (;;) {
    // Every coroutine that can go on runs until it waits again or ends, and
    // once more as long as any of them made progress: a reply read by one
    // may let another go on in the same turn.
    bool ran = true;
    while (ran) {
      ran = false;
      for (auto it = s.coroutines.begin(); it != s.coroutines.end();) {
        Coroutine* c = it->get();
        if (c->CanGoOn(s.paused_since < 0)) {
          s.current = c;
          emscripten_fiber_swap(&s.fiber, &c->fiber_);
          s.current = nullptr;
          ran = true;
        }
        if (c->ended_) {
          it = s.coroutines.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (main_body->ended_) break;
    double nearest = -1;
    for (const auto& c : s.coroutines) {
      if (s.paused_since >= 0) break;  // no time-out falls due
      if (c->waiting_ && c->deadline_ >= 0 && (nearest < 0 || c->deadline_ < nearest)) {
        nearest = c->deadline_;
      }
    }
    vu_wait_for_browser(nearest < 0 ? -1 : std::max(0.0, nearest - MonotonicMs()));
  }
  s.coroutines.clear();
}
