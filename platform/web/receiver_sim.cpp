// The receiver model as a WebAssembly module of its own (receiver-sim.js),
// for the page's demo (?sim) and its tests: sim_hid.js puts it behind the
// same navigator.hid shape a browser gives the real receiver. It runs on the
// page's one thread without a scheduler thread: the script runs what falls
// due (sim_run_due) when sim_next_due says. The model's reports and its
// comings and goings are handed to that script at once, in order.
#include <emscripten/emscripten.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/sim/receiver_model.h"

namespace {

class ScriptHost : public ReceiverHost {
 public:
  // The script copies the report at once and calls nothing of the model back
  // before this returns.
  void DeliverInput(const uint8_t* report, size_t n) override {
    EM_ASM({ Module.simHost.input($0, $1); }, report, n);
  }
  void LeaveBus() override { EM_ASM({ Module.simHost.leave(); }); }
  void JoinBus(ReceiverMode mode) override {
    EM_ASM({ Module.simHost.join($0); }, mode == ReceiverMode::Boot ? 1 : 0);
  }
};

ScriptHost host;
std::unique_ptr<ReceiverModel> model;

}  // namespace

extern "C" {

// A new receiver, off the bus. next_version 0: the version stays.
EMSCRIPTEN_KEEPALIVE void sim_start(int product_code, uint32_t app_version, uint32_t next_version,
                                    int start_boot, int paced) {
  model.reset();
  ReceiverConfig config;
  config.scheduler_thread = false;
  config.product_code = static_cast<uint16_t>(product_code);
  config.app_version = app_version;
  if (next_version != 0) config.next_version = next_version;
  config.start_mode = start_boot != 0 ? ReceiverMode::Boot : ReceiverMode::Application;
  config.usb_pacing = paced != 0;
  model = std::make_unique<ReceiverModel>(config, host);
}

EMSCRIPTEN_KEEPALIVE void sim_plug_in() {
  if (model) model->PlugIn();
}

EMSCRIPTEN_KEEPALIVE void sim_unplug() {
  if (model) model->Unplug();
}

// One output report, report-ID byte first; 0 when the receiver refuses it.
EMSCRIPTEN_KEEPALIVE int sim_output(const uint8_t* report, int n) {
  return model && n > 0 && model->OnOutputReport(report, static_cast<size_t>(n)) ? 1 : 0;
}

// action: the FaultAction in declaration order; code -1 for any command.
EMSCRIPTEN_KEEPALIVE void sim_add_fault(int action, int code, uint32_t from_nth, uint32_t times,
                                        uint32_t delay_ms, int value) {
  if (!model) return;
  ReceiverFault fault;
  fault.action = static_cast<FaultAction>(action);
  fault.code = code;
  fault.from_nth = from_nth;
  fault.times = times;
  fault.delay_ms = delay_ms;
  fault.value = static_cast<uint16_t>(value);
  model->AddFault(fault);
}

EMSCRIPTEN_KEEPALIVE void sim_run_due() {
  if (model) model->RunDue();
}

// Milliseconds until the model's next task falls due (0 when it is due
// already), or -1 when none waits.
EMSCRIPTEN_KEEPALIVE double sim_next_due() {
  if (!model) return -1;
  const auto due = model->NextDue();
  if (!due) return -1;
  const auto left = *due - std::chrono::steady_clock::now();
  return left.count() <= 0 ? 0 : std::chrono::duration<double, std::milli>(left).count();
}

EMSCRIPTEN_KEEPALIVE uint32_t sim_version() { return model ? model->Version() : 0; }

EMSCRIPTEN_KEEPALIVE uint32_t sim_erases() { return model ? model->Erases() : 0; }

EMSCRIPTEN_KEEPALIVE uint32_t sim_zone_address() {
  return model ? model->Config().app_zone_addr : 0;
}

// The application zone's flash: its size, and a copy into `out`.
EMSCRIPTEN_KEEPALIVE uint32_t sim_zone_size() {
  return model ? static_cast<uint32_t>(model->Zone().size()) : 0;
}

EMSCRIPTEN_KEEPALIVE void sim_zone_copy(uint8_t* out) {
  if (!model) return;
  const std::vector<uint8_t> zone = model->Zone();
  std::memcpy(out, zone.data(), zone.size());
}

}  // extern "C"
