// update.exe: the updater's dialog on Windows, the program a Windows user
// downloads and starts. It reads no arguments; the simulated-receiver
// options of the other front ends (--sim, ...) are taken for demos and
// tests only, and anything else on the command line is ignored.
#include <memory>
#include <string>
#include <vector>

#include "app/sim_options.h"
#include "app/update.h"
#include "platform/sim/sim_hid_bus.h"
#include "platform/win32/debug_output_trace_sink.h"
#include "platform/win32/win32_hid_platform.h"
#include "platform/win32/win32_toolkit.h"
#include "platform/win32/win32_update_locks.h"

int main(int argc, char** argv) {
  DebugOutputTraceSink sink;
  SetTraceSink(&sink);

  const std::vector<std::string> args(argv + 1, argv + argc);
  SimOptions sim;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string error;
    ParseSimOption(args, i, &sim, &error);
  }

  Win32Toolkit toolkit;
  std::unique_ptr<HidPlatform> platform;
  // A real receiver is locked against every other updater of this session;
  // the port cannot be told here, so one lock covers every receiver.
  Win32UpdateLocks locks;
  UpdateLocking locking;
  if (sim.sim) {
    auto bus = std::make_unique<SimHidBus>();
    bus->AddReceiver(SimReceiverConfig(sim));
    platform = std::move(bus);
  } else {
    platform = std::make_unique<Win32HidPlatform>();
    locking.locks = &locks;
    locking.key_of = [](const std::u16string&) { return std::string(); };
  }
  theApp.InitInstance(toolkit, *platform, locking);
  SetTraceSink(nullptr);
  return 0;
}
