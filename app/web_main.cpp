// The updater as a web page: the dialog and the update engine in
// WebAssembly, over the browser's navigator.hid, on the page's one thread.
// The page (platform/web/page) starts it with the browser's language and,
// with ?trace, the trace on the browser's console.
#include <cstdio>
#include <string>

#include "app/update.h"
#include "diag/trace.h"
#include "platform/web/web_coroutines.h"
#include "platform/web/web_hid_platform.h"
#include "platform/web/web_toolkit.h"

int main(int argc, char** argv) {
  const std::string language = argc > 1 ? argv[1] : "en";
  StreamTraceSink console(stderr);
  if (argc > 2 && std::string(argv[2]) == "trace") SetTraceSink(&console);

  WebToolkit toolkit(language);
  WebHidPlatform platform;
  platform.Start();
  // The dialog's loop is a coroutine like the update worker it starts.
  RunAsCoroutines([&] { theApp.InitInstance(toolkit, platform); });
  SetTraceSink(nullptr);
  return 0;
}
