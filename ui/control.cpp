/*
 * Runs each change to a dialog control through the window's Invoke, and remembers the last
 * progress position so that a repeat skips the trip.
 */
#include "ui/control.h"

#include "platform/toolkit.h"

void CControl::SetWindowText(const std::u16string& text) {
  // Invoke waits for the lambda, so it can borrow the caller's text by reference.
  if (control_ != nullptr) window_.Invoke([&] { control_->SetText(text); });
}

void CControl::EnableWindow(bool enabled) {
  if (control_ != nullptr) window_.Invoke([&] { control_->Enable(enabled); });
}

void CControl::ShowWindow(bool visible) {
  if (control_ != nullptr) window_.Invoke([&] { control_->Show(visible); });
}

void CControl::SetRange(uint16_t lower, uint16_t upper) {
  if (control_ == nullptr) return;
  // A new range may move the bar; the next position is set whatever it is.
  position_.store(kNoPosition);
  window_.Invoke([&] { control_->SetRange(lower, upper); });
}

void CControl::SetPos(int position) {
  if (control_ == nullptr || position_.load() == position) return;
  // Stored only when Invoke returns true, so a position that was not carried over is tried again.
  if (window_.Invoke([&] { control_->SetPos(position); })) position_.store(position);
}
