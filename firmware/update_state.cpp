/*
 * Defines the process-wide update values and the small functions that set, read and reset them.
 * Nothing here takes a lock, so callers on different threads must order their own accesses.
 */
#include "firmware/update_state.h"

#include <cstring>

uint32_t device_kind = 0;
DevInfo dev_info;
uint32_t app_version = 0;
CUpdateDlg* update_dlg = nullptr;
CControl* update_button = nullptr;
CControl* progress_bar = nullptr;
CControl* done_label = nullptr;
CControl* hint_label = nullptr;
CControl* note_label = nullptr;
uint8_t crc_buffer[4096] = {};

void SetDeviceKind(uint16_t kind) { device_kind = kind; }

uint16_t GetDeviceKind() { return static_cast<uint16_t>(device_kind & 0xFFFF); }

void SetDevInfo(uint16_t vid, uint16_t pid) {
  dev_info.vid = vid;
  dev_info.pid = pid;
}

DevInfo* GetDevInfo() { return &dev_info; }

uint16_t ProductCodeForKind(uint16_t kind) {
  if (kind == KIND_600A) return kProductCode600A;
  if (kind == KIND_6011) return kProductCode6011;
  return kProductCodeNone;
}

// Not a full inverse of ProductCodeForKind: kind 7 gives 0xFFFE, which comes back as 0.
uint16_t KindForProductCode(uint16_t product_code) {
  if (product_code == kProductCode600A) return KIND_600A;
  if (product_code == kProductCode6011) return KIND_6011;
  return 0;
}

// Only forgets the dialog and control pointers; the objects they point to are not destroyed.
void ResetUpdateState() {
  device_kind = 0;
  dev_info = DevInfo{};
  app_version = 0;
  update_dlg = nullptr;
  update_button = progress_bar = done_label = hint_label = note_label = nullptr;
  std::memset(crc_buffer, 0, sizeof crc_buffer);
}
