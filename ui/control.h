// A reference to one control of the main dialog, usable from any thread:
// each operation is carried to the user-interface thread and has run there
// when it returns. Once the dialog's loop has ended the operations do
// nothing.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <string>

class DialogWindow;
class DialogControl;

class CControl {
 public:
  // `control` may be null (the toolkit has no such control): every operation
  // then does nothing.
  CControl(DialogWindow& window, DialogControl* control, int id)
      : window_(window), control_(control), id_(id) {}

  int Id() const { return id_; }
  void SetWindowText(const std::u16string& text);
  void EnableWindow(bool enabled);
  void ShowWindow(bool visible);
  // Progress bars: the range as two 16-bit bounds, and the position.
  void SetRange(uint16_t lower, uint16_t upper);
  // A position equal to the one this reference set last is not carried
  // over: the update sets the bar once a block, the value changes once a
  // percent, and each carry wakes the user-interface thread and waits.
  void SetPos(int position);

 private:
  static constexpr int kNoPosition = INT_MIN;

  DialogWindow& window_;
  DialogControl* control_;
  int id_;
  std::atomic<int> position_{kNoPosition};
};
