// The page's inhibitor: a screen wake lock while a receiver is written,
// where the browser has one (web_ui.js asks for it and lets it go).
#pragma once

#include "platform/inhibitor.h"

class WebInhibitor : public Inhibitor {
 protected:
  void Take() override;
  void Drop() override;
};
