// The soak: one dialog in one process runs update after update against the
// simulated receiver, about one in ten with a seeded fault followed by a
// recovery (the receiver plugged in again and updated), and afterwards the
// process holds the open files, threads and heap it held before.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "protocol/transactions.h"
#include "common/update_fixture.h"

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

// One block past the 4096 bytes of the CRC: short rounds, both CRC paths.
constexpr uint32_t kSoakRegion = 4096 + 46;

size_t Entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

size_t HeapInUse() {
  if (&__sanitizer_get_current_allocated_bytes != nullptr) {
    return __sanitizer_get_current_allocated_bytes();
  }
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

struct Usage {
  size_t fds, threads, heap;
};

Usage Now() { return {Entries("/proc/self/fd"), Entries("/proc/self/task"), HeapInUse()}; }

// Faults that end an update quickly, before or after the erase.
ReceiverFault PickFault(std::mt19937& rng) {
  const auto block = static_cast<uint32_t>(1 + rng() % ((kSoakRegion + 45) / 46));
  switch (rng() % 5) {
    case 0: return {FaultAction::CorruptCrc, CMD_CHECK_CRC, 1, 1, false, 0, 0};
    case 1: return {FaultAction::Silent, CMD_WRITE_FINISH, 1, 1, false, 0, 0};
    case 2: return {FaultAction::WrongCmdParams, CMD_GET_ZONE_INFO, 1, 1, false, 0, 4};
    case 3: return {FaultAction::Silent, CMD_ERASE, 1, 1, false, 0, 0};
    default: return {FaultAction::Late, CMD_WRITE_FLASH, block, 1, false, 300, 0};
  }
}

// Runs `rounds` updates; counts the faulted ones.
void Soak(uint32_t rounds, uint32_t* faulted) {
  TempDir dir;
  DialogHarness h;
  ScopedTraceSink quiet(nullptr);  // the trace would only grow
  ReceiverConfig config = TestReceiver(ReceiverMode::Application);
  config.reenumerate_delay_ms = 5;
  ReceiverModel& receiver = h.AddReceiver(config);
  const DatFile dat = MakeDat(0xD7, 0x600A, kZone, kSoakRegion);
  const std::u16string path = WriteDat(dir, "fw.dat", dat);
  h.toolkit.SetFileDialogAnswer([&](const FileDialogRequest&) {
    return FileDialogResult{kIdOk, path};
  });
  ASSERT_NO_FATAL_FAILURE(h.Start([](CUpdateDlg& dlg) { dlg.Session().erase_wait_limit_ms = 300; }));
  std::mt19937 rng(20261216);
  uint32_t workers = 0;
  // Clicks the button once the receiver is back in application mode, or
  // waits for the worker a boot-mode receiver starts by itself.
  auto update = [&] {
    ASSERT_TRUE(Eventually([&] { return receiver.OnBus(); }));
    if (receiver.Mode() == ReceiverMode::Application) {
      ASSERT_TRUE(h.WaitFor([](const HeadlessWindowState& s) {
        return s.Control(IDC_USB_UPDATE).enabled;
      }));
      h.window->Click(IDC_USB_UPDATE);
    }
    ASSERT_TRUE(h.WaitForUpdateEnd(++workers));
  };
  for (uint32_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool fault = rng() % 10 == 0;
    if (fault) {
      ++*faulted;
      receiver.AddFault(PickFault(rng));
    }
    ASSERT_NO_FATAL_FAILURE(update());
    if (h.OnUi<UpdateOutcome>([&] { return h.dlg->m_UpdateOutcome; }) !=
        UpdateOutcome::Succeeded) {
      ASSERT_TRUE(fault);
      // Recovery: plugged in again (in its boot loader when it was erased)
      // and updated.
      receiver.ClearFaults();
      receiver.Unplug();
      receiver.PlugIn();
      ASSERT_NO_FATAL_FAILURE(update());
      ASSERT_EQ(h.OnUi<UpdateOutcome>([&] { return h.dlg->m_UpdateOutcome; }),
                UpdateOutcome::Succeeded);
    }
    receiver.ClearFaults();
    ASSERT_TRUE(std::equal(dat.image.begin() + kZone, dat.image.end(), receiver.Zone().begin()));
    // Back in application mode before the next round.
    ASSERT_TRUE(receiver.WaitForBus(ReceiverMode::Application, 10000));
    receiver.ClearOutputLog();
  }
  EXPECT_EQ(h.State().thread_violations, 0u);
  EXPECT_EQ(h.toolkit.MaxThreadsRunning(), 1u);
  EXPECT_EQ(h.toolkit.FilesOpen(), 0u);
}

// 200 updates; VU_SOAK_ROUNDS gives fewer where a sanitizer makes each slow.
TEST(Soak, ManyUpdatesLeaveFilesThreadsAndHeapAsTheyWere) {
  uint32_t rounds = 200;
  if (const char* env = std::getenv("VU_SOAK_ROUNDS")) rounds = static_cast<uint32_t>(std::atoi(env));
  uint32_t faulted = 0;
  // One round first: what the first update allocates for good (resources,
  // stdio buffers) is not a leak.
  ASSERT_NO_FATAL_FAILURE(Soak(1, &faulted));
  faulted = 0;
  const Usage before = Now();
  ASSERT_NO_FATAL_FAILURE(Soak(rounds, &faulted));
  const Usage after = Now();
  std::cout << "soak: " << rounds << " updates, " << faulted << " faulted; fds " << before.fds
            << " -> " << after.fds << ", threads " << before.threads << " -> " << after.threads
            << ", heap " << before.heap << " -> " << after.heap << " bytes\n";
  EXPECT_GT(faulted, 0u);
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(after.threads, before.threads);
  // A little slack for allocator bookkeeping; a leak of even one update's
  // region per round would be hundreds of kilobytes.
  EXPECT_LE(after.heap, before.heap + 16 * 1024);
}

}  // namespace
