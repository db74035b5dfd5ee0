// The one table of how a receiver's update can end: for each end its stable
// code (what scripts read), the exit status it gives, how it counts in a
// run of several, where it leaves the receiver and the words that say so.
// The command line's text and JSON, the recordings' footers, the dialog's
// hints and its exit status read it; nothing else maps an end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "firmware/update_listener.h"
#include "firmware/update_outcome.h"
#include "platform/update_lock.h"

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// Written and told to restart, but the receiver did not come back within
// the wait: what it runs is not known.
inline constexpr int kExitNotBack = 3;
// Everything else went well, but standard output or standard error could
// not be written (a closed pipe, a full disk).
inline constexpr int kExitOutputLost = 4;
// A replay (--replay) that differs from its recording: kExitReplayDiffers,
// 5 (app/record_replay.h).
// An end by a signal exits 128 + its number: 130 for Ctrl-C (SIGINT), 143
// for SIGTERM, 129 for SIGHUP.
inline constexpr int kExitBySignal = 128;

// How one receiver's update ended, as a run of several counts it.
// NotBack: written and told to restart, but not back within the wait.
enum class ReceiverResult { Running, Succeeded, Failed, Skipped, Stopped, NotBack };
// Its name in the JSON lines ("succeeded", "not_back"); null for Running.
const char* ReceiverResultName(ReceiverResult result);

enum class ResultCode {
  Updated,
  UpToDate,
  Older,
  Same,
  OtherProduct,
  UnknownPort,
  NotFound,
  NoAnswer,
  NoAccess,
  Busy,
  Declined,
  Stopped,
  OpenFailed,
  ZoneQueryFailed,
  ZoneRefused,
  EraseFailed,
  WriteFailed,
  FinishFailed,
  CrcNoAnswer,
  CrcMismatch,
  NoBootLoader,
  RestartedInBootLoader,
  WrongVersion,
  NotBack,
  NotUpdated,
  Refused,
  // A dry run: probed, and an update would write it.
  WouldUpdate,
};

// Where an end leaves the receiver.
enum class ReceiverLeft {
  AsFound,      // untouched: in the mode it was found in
  Application,  // running its firmware
  BootLoader,   // waiting in its boot loader for the update to be run again
  NotKnown,     // told to restart, and not seen since
};

struct UpdateResult {
  ResultCode code;
  const char* json;  // the stable code's text
  // Its exit status; for Stopped, kExitBySignal (plus the signal's number).
  int exit_status;
  ReceiverResult result;
  ReceiverLeft left;
  // The dialog's hint (a text offset of res/texts.h) where the end leaves
  // the receiver waiting in its boot loader, and where the receiver is gone
  // instead; 0: none.
  int hint = 0;
  int hint_gone = 0;
};

// The code of an update that ended with the session's `outcome`; `restarted`:
// its file refused for the zone alone, the receiver told to restart. None
// where no update was carried out (none run, no file chosen).
std::optional<ResultCode> ResultCodeOf(UpdateOutcome outcome, bool restarted = false);
// The code of a cycle that ended as `end`; `outcome`: the session's, which
// names the step of a failed write. None for an end not reached (None).
// Refused is the version rules' own: their owner gives the finer code.
std::optional<ResultCode> ResultCodeOf(LifecycleEnd end, UpdateOutcome outcome);
// How a program's exit status reads in its recording's footer:
// "succeeded", "failed", "usage error", "stopped by signal 15".
std::string OutcomeOfExitStatus(int exit_status);

// Every end, in the order of ResultCode.
std::span<const UpdateResult> UpdateResults();
const UpdateResult& ResultOf(ResultCode code);
// The words of an end in the user's language, filled with what the end
// names (see each case in update_result.cpp). Empty where the words come
// from the failure itself (the write's step, the version rules, a stop).
std::string ResultMessage(ResultCode code, const std::string& a = {}, const std::string& b = {},
                          unsigned n = 0);
// The words of a Busy end: who holds the receiver's lock, as its back end
// could tell, or why the lock cannot be taken at all.
std::string BusyMessage(const UpdateLockAttempt& refusal);
