/*
 * Passes each take and drop to the page's script as awake(1) or awake(0).
 */
#include "platform/web/web_inhibitor.h"

#include <emscripten.h>

void WebInhibitor::Take() {
  EM_ASM({ Module.webUi.awake(1); });
}

void WebInhibitor::Drop() {
  EM_ASM({ Module.webUi.awake(0); });
}
