// The page's one thread, shared by coroutines. The browser's main thread must
// never block, but the engine, the dialog's modal loops and the update worker
// wait as they do on every other system: each runs as a coroutine (an
// Asyncify fiber) that gives the thread back while it waits. When none can go
// on, the scheduler returns to the browser's event loop until something a
// coroutine waits for happens (WakeCoroutines) or the nearest time-out falls
// due; a report that wakes a coroutine is handled in the same turn of the
// event loop that brought it.
//
// Nothing here is thread-safe, and nothing needs to be: there is one thread.
// A coroutine must not wait while it holds a lock.
#pragma once

#include <functional>
#include <memory>

class Coroutine;

// Starts `entry` as a coroutine; it first runs at the scheduler's next turn.
// The scheduler holds it until it has ended, the caller as long as it likes.
std::shared_ptr<Coroutine> StartCoroutine(std::function<void()> entry);
bool CoroutineEnded(const Coroutine& coroutine);
// The coroutine running now; null in the scheduler itself.
Coroutine* CurrentCoroutine();

// From a coroutine: gives the thread back until `ready` holds (true) or the
// time `deadline_ms` on MonotonicMs() has come (false; a negative deadline
// never comes). Returns at once when `ready` already holds.
bool WaitFor(const std::function<bool()>& ready, double deadline_ms);
// A monotonic clock in milliseconds (the browser's performance.now()).
double MonotonicMs();
// From the browser's callbacks into the program: something a coroutine may
// be waiting for has changed.
void WakeCoroutines();
// While paused, no wait's time runs out, and each wait's deadline moves on
// by the pause once it ends: the browser's chooser is open, and the user may
// take a minute over it without running out any of the update's waits.
// Ready waits still go on.
void PauseTimeouts(bool paused);

// The program's entry: runs `body` as a coroutine, and the scheduler on the
// calling stack until `body` has ended.
void RunAsCoroutines(std::function<void()> body);
