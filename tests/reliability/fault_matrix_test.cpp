// The fault matrix: every command of a whole update, from the application-
// mode query to the restart, meets every fault the simulated receiver
// offers, through the command line in-process. Each cell must end by itself
// (the bound below, with room to spare, only stops waiting for one that
// hangs), never show success for a receiver that did not take the image,
// exit with the expected code and reason, and erase the receiver only from
// the erase on; then the update is run again as a user would (receiver
// plugged in again: boot mode if it was erased, application mode otherwise)
// and must leave the flash equal to the image.
//
// Each cell runs on a thread of its own with its own bus, receiver and file;
// an update keeps no process-wide state, so cells cannot reach one another.
// The cells spend their time in read time-outs, so several run at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "cli/cli_fixture.h"
#include "firmware/update_outcome.h"
#include "hid/hid.h"
#include "protocol/transactions.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWaitSeconds = 2;                   // W: --wait, also for the return
constexpr uint32_t kEraseLimitMs = 300;                // E: for the erase's answer
constexpr uint32_t kLateMs = kChannelReadTimeoutMs + 100;  // past one read time-out
constexpr uint32_t kBackAfterMs = 100;                 // a receiver that comes back

// The bound every cell ends within. T is the read time-out. The command line
// waits at most W for the receiver in each mode and for its return; the
// three probes (application mode, boot mode, the returned receiver) take at
// most 5T each; the worker's transactions at most T each (zone, finish, CRC,
// reset), E for the erase and 20T for the one block that fails, every other
// block being answered; one late answer adds its delay. One second covers
// re-enumeration and scheduling. The time a cell took is shown in the table,
// not checked: a loaded machine stretches it.
constexpr uint32_t kT = kChannelReadTimeoutMs;
constexpr uint32_t kBoundMs =
    3 * kWaitSeconds * 1000 + 3 * 5 * kT + 4 * kT + kEraseLimitMs + 20 * kT +
    kLateMs + 1000;

struct Cell {
  uint16_t code;
  const char* where;  // for CMD_WRITE_FLASH: first, middle, last block
  uint32_t nth;
  FaultAction action;
};

const char* ActionName(FaultAction a) {
  switch (a) {
    case FaultAction::Silent: return "silent";
    case FaultAction::Late: return "late";
    case FaultAction::WrongCmdParams: return "other reply";
    case FaultAction::WrongLeadByte: return "bad header";
    case FaultAction::CorruptCrc: return "bad CRC";
    case FaultAction::Disappear: return "gone";
    default: return "?";
  }
}

std::vector<Cell> Cells() {
  struct Row {
    uint16_t code;
    const char* where;
    uint32_t nth;
  } rows[] = {
      {CMD_APP_GET_PID, "", 1},  {CMD_ENTER_BOOT, "", 1},   {CMD_BOOT_GET_PID, "", 1},
      {CMD_GET_ZONE_INFO, "", 1}, {CMD_ERASE, "", 1},       {CMD_WRITE_FLASH, "first", 1},
      {CMD_WRITE_FLASH, "middle", kBlocks / 2},             {CMD_WRITE_FLASH, "last", kBlocks},
      {CMD_WRITE_FINISH, "", 1}, {CMD_CHECK_CRC, "", 1},    {CMD_RESET, "", 1},
  };
  std::vector<Cell> cells;
  for (const Row& r : rows) {
    for (FaultAction a : {FaultAction::Silent, FaultAction::Late, FaultAction::WrongCmdParams,
                          FaultAction::WrongLeadByte, FaultAction::CorruptCrc,
                          FaultAction::Disappear}) {
      cells.push_back({r.code, r.where, r.nth, a});
    }
    // Gone and back after a moment, in the mode it left in.
    cells.push_back({r.code, r.where, r.nth, FaultAction::Disappear});
  }
  return cells;
}

bool ComesBack(const std::vector<Cell>& cells, size_t i) {
  return cells[i].action == FaultAction::Disappear && i > 0 &&
         cells[i - 1].action == FaultAction::Disappear && cells[i - 1].code == cells[i].code &&
         cells[i - 1].nth == cells[i].nth;
}

ReceiverFault FaultFor(const Cell& c, bool back) {
  ReceiverFault f;
  f.action = c.action;
  f.code = c.code;
  f.from_nth = c.nth;
  // A late answer once; every other fault for every later command of that
  // code (the queries that re-send meet it each time).
  f.times = c.action == FaultAction::Late ? 1 : 0;
  f.delay_ms = c.action == FaultAction::Late ? kLateMs : back ? kBackAfterMs : 0;
  // Another command's reply; a header whose leading byte is wrong.
  f.value = c.action == FaultAction::WrongCmdParams ? (c.code == CMD_ERASE ? 3 : 4)
            : c.action == FaultAction::WrongLeadByte ? 0x7E
                                                     : 0;
  return f;
}

struct CellResult {
  bool hung = false;  // still running long after its bound: no longer waited for
  int exit_code = -1;
  std::string reason;
  bool erased = false;
  bool success_shown = false;
  uint32_t elapsed_ms = 0;
  bool recovered = false;
};

// --- one cell, on its own thread -------------------------------------------------------

CellResult RunCell(const Cell& cell, bool back) {
  TempDir dir;
  const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRegion);
  const std::string file = Utf16ToUtf8(WriteDat(dir, "fw.dat", dat));
  SimHidBus bus;
  ReceiverConfig config = TestReceiver(ReceiverMode::Application);
  ReceiverModel& model = bus.AddReceiver(config);
  model.AddFault(FaultFor(cell, back));

  CliEnvironment env;
  env.erase_wait_limit_ms = kEraseLimitMs;
  CellResult r;
  const auto start = Clock::now();
  const CliRun run = RunCliUpdate(bus, file, env, kWaitSeconds);
  r.elapsed_ms = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  r.exit_code = run.code;
  r.reason = run.reason.empty() ? "" : run.reason.substr(0, run.reason.find('\n'));
  if (r.reason.rfind("vantrel-update: ", 0) == 0) r.reason.erase(0, 16);
  r.erased = model.Erases() > 0;
  r.success_shown = run.out.find("Firmware upgraded!") != std::string::npos;

  // Again, as a user would: plug the receiver in again and rerun.
  model.ClearFaults();
  model.Unplug();
  model.PlugIn();
  const CliRun again = RunCliUpdate(bus, file, env, kWaitSeconds);
  const std::vector<uint8_t> zone = model.Zone();
  r.recovered = again.code == kExitOk && model.UpdateVerified() &&
                std::equal(dat.image.begin() + kZone, dat.image.end(), zone.begin());
  return r;
}

// Runs every cell, at most kAtOnce at a time, each on a thread of its own.
// A cell that is still running 4 times its bound after it started (its run
// and its rerun) has hung: it is marked so and no longer waited for. Its
// thread cannot be stopped from outside, so it is left behind, holding only
// what it owns; the test fails with it.
std::vector<CellResult> RunCells(const std::vector<Cell>& cells) {
  constexpr size_t kAtOnce = 6;
  const auto hang_after = std::chrono::milliseconds(4 * kBoundMs);
  // Shared with the cells' threads, which may outlive this call when hung.
  struct Finished {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::optional<CellResult>> results;
  };
  const auto finished = std::make_shared<Finished>();
  finished->results.resize(cells.size());

  std::vector<CellResult> results(cells.size());
  std::vector<std::thread> threads(cells.size());
  std::vector<Clock::time_point> started(cells.size());
  std::vector<bool> settled(cells.size(), false);
  size_t next = 0, running = 0, done = 0;
  std::unique_lock<std::mutex> lock(finished->mutex);
  while (done < cells.size()) {
    while (running < kAtOnce && next < cells.size()) {
      const size_t i = next++;
      started[i] = Clock::now();
      threads[i] = std::thread([finished, i, cell = cells[i], back = ComesBack(cells, i)] {
        CellResult r;
        try {
          r = RunCell(cell, back);
        } catch (const std::exception& e) {
          r.reason = std::string("exception: ") + e.what();
        }
        {
          std::lock_guard<std::mutex> guard(finished->mutex);
          finished->results[i] = r;
        }
        finished->cv.notify_all();
      });
      ++running;
    }
    // Until a cell ends or the first running one reaches its hang bound.
    Clock::time_point wake = Clock::time_point::max();
    for (size_t i = 0; i < next; ++i) {
      if (!settled[i]) wake = std::min(wake, started[i] + hang_after);
    }
    finished->cv.wait_until(lock, wake);
    const auto now = Clock::now();
    for (size_t i = 0; i < next; ++i) {
      if (settled[i]) continue;
      if (finished->results[i]) {
        results[i] = *finished->results[i];
        threads[i].join();  // it has stored its result; nothing left but to return
      } else if (now - started[i] >= hang_after) {
        results[i].hung = true;
        threads[i].detach();
      } else {
        continue;
      }
      settled[i] = true;
      --running;
      ++done;
    }
  }
  return results;
}

// --- the matrix ----------------------------------------------------------------------------

// What each cell must end with. One letter per fault, in the columns' order
// (silent, late, other reply, bad header, bad CRC, gone, gone and back):
//   S  success, exit 0, the receiver updated
//   N  no answer to the application-mode query: exit 1 after the wait
//   B  not back in its boot loader: exit 1 after the wait
//   Z  zone query failed, nothing erased
//   E  erase not confirmed and not carried out; e: carried out
//   W  a block not accepted; F finish, C CRC check not answered; M CRC differs
//   T  written and told to restart, but never back: exit 3, no success said
//   R  the receiver verified the image but restarted in its boot loader: the
//      dialog showed its success, the command line fails the run
const std::map<std::pair<uint16_t, std::string>, std::string> kExpected = {
    {{CMD_APP_GET_PID, ""}, "NSNNSNN"},    {{CMD_ENTER_BOOT, ""}, "BSSSSBB"},
    {{CMD_BOOT_GET_PID, ""}, "BSBBSBB"},   {{CMD_GET_ZONE_INFO, ""}, "ZZZZSZZ"},
    {{CMD_ERASE, ""}, "ESeeSEE"},          {{CMD_WRITE_FLASH, "first"}, "WSWWSWW"},
    {{CMD_WRITE_FLASH, "middle"}, "WSWWSWW"}, {{CMD_WRITE_FLASH, "last"}, "WSWWSWW"},
    {{CMD_WRITE_FINISH, ""}, "FFFFSFF"},   {{CMD_CHECK_CRC, ""}, "CCCCMCC"},
    {{CMD_RESET, ""}, "TSSSSTR"},
};

struct Expected {
  int exit_code;
  std::string reason;
  bool erased;
  bool success_shown;
};

// `back`: a receiver that left comes back (in the same mode).
Expected ExpectedFor(char key, const Cell& cell, bool back) {
  auto failed = [&](UpdateOutcome o, bool erased) {
    std::string r = DescribeUpdateOutcome(o);
    // A block names itself (the nth write is the nth block), a receiver
    // that left is named as the system names it, and otherwise the reason
    // says what the receiver did: no reply in time, or another one.
    const char* cause = cell.action == FaultAction::Disappear ? "No such device"
                        : o == UpdateOutcome::CrcMismatch     ? nullptr
                        : cell.action == FaultAction::Silent || cell.action == FaultAction::Late
                            ? "no reply came"
                            : "it replied, but not with the answer asked for";
    if (o == UpdateOutcome::WriteFailed) {
      r += " (block " + std::to_string(cell.nth) + " of " + std::to_string(kBlocks) +
           (cause ? std::string(": ") + cause : std::string()) + ")";
    } else if (cause) {
      r += std::string(" (") + cause + ")";
    }
    // Where it is: in its boot loader, unless it left before the erase and
    // has not come back (a search then finds nothing).
    if (!OutcomeAfterErase(o) && cell.action == FaultAction::Disappear && !back) {
      r += "; the receiver is not found now: unplug it and plug it in again, then run "
           "'vantrel-update list'";
    } else {
      r += "; the receiver stays in its boot loader, run the update again";
    }
    return Expected{kExitFailed, r, erased, false};
  };
  switch (key) {
    case 'S': return {kExitOk, "", true, true};
    // Written, but it never came back: no success is claimed.
    case 'T':
      return {kExitNotBack,
              "written; the receiver has not come back: unplug it and plug it in again, then run "
              "'vantrel-update list'",
              true, false};
    case 'N':
      return {kExitFailed, "the receiver does not answer, or is not a supported model", false, false};
    case 'B': return {kExitFailed, "the receiver did not come back in its boot loader", false, false};
    case 'Z': return failed(UpdateOutcome::ZoneQueryFailed, false);
    case 'E': return failed(UpdateOutcome::EraseFailed, false);
    case 'e': return failed(UpdateOutcome::EraseFailed, true);
    case 'W': return failed(UpdateOutcome::WriteFailed, true);
    case 'F': return failed(UpdateOutcome::FinishFailed, true);
    case 'C': return failed(UpdateOutcome::CrcCheckFailed, true);
    case 'M': return failed(UpdateOutcome::CrcMismatch, true);
    case 'R':
      return {kExitFailed, "the receiver restarted in its boot loader, not in the new firmware", true,
              false};
  }
  return {};
}

TEST(FaultMatrix, EveryCommandMeetsEveryFault) {
  const std::vector<Cell> cells = Cells();
  // The trace sink is process-wide: the matrix discards the trace once for
  // all its cells, and no cell installs a sink of its own.
  ScopedTraceSink quiet(nullptr);
  const std::vector<CellResult> results = RunCells(cells);

  // The matrix, as it came out.
  std::ostringstream table;
  table << "bound: " << kBoundMs << " ms\n"
        << "command           fault        exit erased shown   ms  again  reason\n";
  for (size_t i = 0; i < cells.size(); ++i) {
    const Cell& c = cells[i];
    const CellResult& r = results[i];
    char head[64];
    std::snprintf(head, sizeof head, "%3u %-13s %-12s", c.code, c.where,
                  ComesBack(cells, i) ? "gone, back" : ActionName(c.action));
    char row[96];
    std::snprintf(row, sizeof row, " %4d %6s %5s %5u %5s  ", r.exit_code, r.erased ? "yes" : "no",
                  r.success_shown ? "YES" : "no", r.elapsed_ms, r.recovered ? "ok" : "NO");
    table << head << row << (r.hung ? "HUNG " : "") << r.reason << '\n';
  }
  std::cout << table.str();

  for (size_t i = 0; i < cells.size(); ++i) {
    const CellResult& r = results[i];
    SCOPED_TRACE(std::to_string(cells[i].code) + " " + cells[i].where + " " +
                 (ComesBack(cells, i) ? "gone, back" : ActionName(cells[i].action)));
    // Ended by itself.
    EXPECT_FALSE(r.hung) << "still running " << 4 * kBoundMs << " ms after it started";
    EXPECT_TRUE(r.recovered);
    const std::string& keys = kExpected.at({cells[i].code, cells[i].where});
    const Expected e = ExpectedFor(keys.at(i % keys.size()), cells[i], ComesBack(cells, i));
    EXPECT_EQ(r.exit_code, e.exit_code);
    EXPECT_EQ(r.reason, e.reason);
    EXPECT_EQ(r.erased, e.erased);
    EXPECT_EQ(r.success_shown, e.success_shown);
  }
}

}  // namespace
