// The web back end's input queue, with the page's script stood in for
// (web_hid_queue_stub.js: the browser's calls end at once); reports and
// removals come as the page hands them over, and the browser's chooser opens
// and closes on the script's timers, as does a refusal of a report written. Each case records what its reads
// returned and compares the record with what a receiver on the other systems
// gives.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <emscripten/emscripten.h>

#include "platform/web/web_coroutines.h"
#include "platform/web/web_hid_platform.h"

extern "C" {
void vu_hid_added(int id, int vendor_id, int product_id);
int vu_hid_removed(int id);
void vu_hid_input(int id, int report_id, uint8_t* data, int size);
void vu_hid_chooser(int open);
}

namespace {

// Input as the page hands it over: a copy the back end frees.
void Input(int id, uint8_t first) {
  auto* data = static_cast<uint8_t*>(std::malloc(3));
  data[0] = first;
  data[1] = 0xA5;
  data[2] = 0x5A;
  vu_hid_input(id, 0, data, 3);
}

// What one read gave: "ok <first data byte>", "timeout (<error text>)" or
// "failed (<error text>)".
std::string Read(WebHidPlatform& platform, HidHandle handle, uint32_t timeout_ms) {
  uint8_t report[8] = {};
  const uint32_t result = platform.ReadInput(handle, report, sizeof report, timeout_ms);
  if (result == kReadOk) return "ok " + std::to_string(report[1]);
  if (result == kReadTimeout) return "timeout (" + platform.LastErrorText(handle) + ")";
  return "failed (" + platform.LastErrorText(handle) + ")";
}

// What happened, in order, in the cases that keep a record.
std::vector<std::string> g_events;

// A receiver in its boot loader made present as device `id`, and a handle on
// it (kInvalidHidHandle when the open fails).
HidHandle OpenReceiver(WebHidPlatform& platform, int id) {
  platform.Start();
  vu_hid_added(id, 0x3a7c, 0x3208);
  const std::string digits = std::to_string(id);
  return platform.Open(u"webhid:" + std::u16string(digits.begin(), digits.end()), 0, 0, 0);
}

// Prints the case's verdict; false when `got` is not `expected`.
bool Verdict(const char* name, const std::vector<std::string>& got,
             const std::vector<std::string>& expected) {
  if (got == expected) {
    std::printf("ok    %s\n", name);
    return true;
  }
  std::printf("FAIL  %s:", name);
  for (const std::string& g : got) std::printf(" [%s]", g.c_str());
  std::printf("\n");
  return false;
}

// Waits until `event` is in the record, whatever came before.
void WaitForEvent(const char* event) {
  WaitFor([event] { return std::find(g_events.begin(), g_events.end(), event) != g_events.end(); },
          -1);
}

// A table built on a coroutine's stack, as the cases below are, and whether
// an object of the stack's alignment landed aligned: on a stack that was not
// aligned as the compiler assumes, the table's first element was overwritten.
struct Row {
  const char* name;
  const char* mode;
  std::vector<uint8_t> bytes;
  std::vector<std::string> words;
};
std::string __attribute__((noinline)) TableOnThisStack() {
  const Row rows[] = {{"first", "a", {}, {"x", "y"}}, {"second", "b", {}, {"z"}}};
  alignas(16) char probe = 0;
  std::string got = std::string(rows[0].name != nullptr ? rows[0].name : "(null)") + " " +
                    (rows[1].name != nullptr ? rows[1].name : "(null)");
  if (reinterpret_cast<uintptr_t>(&probe) % 16 != 0) got += " (stack not aligned)";
  return got;
}

// What one write gave: "write ok" or "write failed (<error text>)".
std::string Write(WebHidPlatform& platform, HidHandle handle) {
  const uint8_t report[4] = {0, 1, 2, 3};
  if (platform.Write(handle, report, sizeof report)) return "write ok";
  return "write failed (" + platform.LastErrorText(handle) + ")";
}

struct Case {
  const char* name;
  std::vector<uint8_t> before_removal;  // reports queued while present
  bool removed;
  std::vector<std::string> reads;  // what the reads that follow give
};

// A read of `timeout_ms` on the page's timers: the chooser opens at
// `open_at` ms and closes at `close_at`, and a report comes at `input_at`
// (never when negative). Each is recorded as it happens, the read's end too.
struct ChooserCase {
  const char* name;
  int open_at, close_at, input_at;
  uint32_t timeout_ms;
  std::vector<std::string> events;
};

// A write the browser takes or refuses (the stub's send mode), with
// `replies` queued before it; then two reads of 2 s and a write, and a mark
// the script's timer records half a second after the first write.
struct SendCase {
  const char* name;
  const char* mode;
  std::vector<uint8_t> replies;
  std::vector<std::string> events;
};

std::vector<SendCase> SendCases() {
  const std::string refused = "(the browser refused the report)";
  return {
      {"a report taken", "take", {}, {"write ok", "half a second", "timeout ()", "timeout ()",
                                       "write ok"}},
      {"a report refused at once", "refuse", {}, {"write failed " + refused,
                                                  "failed " + refused, "failed " + refused,
                                                  "write failed " + refused, "half a second"}},
      {"a report refused later, a reply before it", "refuse-later", {1},
       {"write ok", "ok 1", "failed " + refused, "write failed " + refused, "half a second"}},
  };
}

}  // namespace

extern "C" {
EMSCRIPTEN_KEEPALIVE void test_chooser(int open) {
  g_events.push_back(open != 0 ? "chooser open" : "chooser closed");
  vu_hid_chooser(open);
}
EMSCRIPTEN_KEEPALIVE void test_input(int id) { Input(id, 9); }
EMSCRIPTEN_KEEPALIVE void test_mark() {
  g_events.push_back("half a second");
  WakeCoroutines();
}
}

int main() {
  int failed = 0;
  // The reads wait as the page's do: in a coroutine, the scheduler meanwhile
  // back in node's event loop.
  RunAsCoroutines([&failed] {
    if (!Verdict("a table built on a coroutine's stack", {TableOnThisStack()}, {"first second"})) {
      ++failed;
    }
    const Case cases[] = {
        {"reports read in order while present", {1, 2}, false, {"ok 1", "ok 2", "timeout ()"}},
        // A receiver answers its restart command and leaves: the answer is
        // read.
        {"an answer that came before the removal", {7}, true, {"ok 7", "timeout (No such device)"}},
        {"several before the removal, in order",
         {3, 4, 5},
         true,
         {"ok 3", "ok 4", "ok 5", "timeout (No such device)"}},
        {"nothing before the removal", {}, true, {"timeout (No such device)"}},
    };
    int id = 1;
    for (const Case& c : cases) {
      WebHidPlatform platform;
      const HidHandle handle = OpenReceiver(platform, id);
      std::vector<std::string> got;
      if (handle == kInvalidHidHandle) {
        got.push_back("open failed");
      } else {
        for (uint8_t first : c.before_removal) Input(id, first);
        if (c.removed) vu_hid_removed(id);
        for (size_t i = 0; i < c.reads.size(); ++i) got.push_back(Read(platform, handle, 20));
        platform.Close(handle);
      }
      if (!Verdict(c.name, got, c.reads)) ++failed;
      ++id;
    }

    // The browser's chooser open: a time-out waits for it to close, a report
    // still ends a read at once; a chooser after the time-out changes nothing.
    const ChooserCase chooser_cases[] = {
        {"a time-out waits while the chooser is open", 20, 400, -1, 100,
         {"read", "chooser open", "chooser closed", "timeout ()"}},
        {"a report while the chooser is open ends the read", 20, 400, 60, 100,
         {"read", "chooser open", "ok 9", "chooser closed"}},
        {"a chooser after the time-out", 300, 350, -1, 100,
         {"read", "timeout ()", "chooser open", "chooser closed"}},
    };
    for (const ChooserCase& c : chooser_cases) {
      WebHidPlatform platform;
      const HidHandle handle = OpenReceiver(platform, id);
      g_events.clear();
      EM_ASM(
          {
            setTimeout(() => Module._test_chooser(1), $0);
            setTimeout(() => Module._test_chooser(0), $1);
            if ($2 >= 0) setTimeout(() => Module._test_input($3), $2);
          },
          c.open_at, c.close_at, c.input_at, id);
      g_events.push_back("read");
      g_events.push_back(Read(platform, handle, c.timeout_ms));
      // Until the chooser has closed, whatever the read gave.
      WaitForEvent("chooser closed");
      platform.Close(handle);
      if (!Verdict(c.name, g_events, c.events)) ++failed;
      ++id;
    }

    // A report is handed to the browser without a wait for its promise: a
    // refusal that comes later fails the reads and writes after it at once
    // (none waits out its time), once the reports that came before are read.
    const std::vector<SendCase> send_cases = SendCases();
    for (const SendCase& c : send_cases) {
      WebHidPlatform platform;
      const HidHandle handle = OpenReceiver(platform, id);
      g_events.clear();
      EM_ASM({ Module['sendMode'] = UTF8ToString($0); }, c.mode);
      for (uint8_t first : c.replies) Input(id, first);
      g_events.push_back(Write(platform, handle));
      EM_ASM({ setTimeout(() => Module._test_mark(), 500); });
      g_events.push_back(Read(platform, handle, 2000));
      g_events.push_back(Read(platform, handle, 2000));
      g_events.push_back(Write(platform, handle));
      WaitForEvent("half a second");
      platform.Close(handle);
      if (!Verdict(c.name, g_events, c.events)) ++failed;
      ++id;
    }
    EM_ASM({ Module['sendMode'] = 'take'; });
  });
  // main has waited (Asyncify), so its return value reaches nobody: exit
  // with it, telling the stub that the program ended.
  EM_ASM({ Module['vuEnded'] = true; });
  std::exit(failed == 0 ? 0 : 1);
}
