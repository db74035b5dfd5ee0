// The values shared by the user-interface thread and the update worker.
#pragma once

#include <cstdint>

class CUpdateDlg;
class CControl;
class FirmwareFile;

inline constexpr uint16_t KIND_600A = 5;
inline constexpr uint16_t KIND_6011 = 6;
inline constexpr uint16_t KIND_NONE = 7;

inline constexpr uint16_t kProductCode600A = 0x600A;
inline constexpr uint16_t kProductCode6011 = 0x6011;
inline constexpr uint16_t kProductCodeNone = 0xFFFE;

inline constexpr uint32_t VERSION_NONE = 0x5A5A5A5A;

struct DevInfo {
  uint16_t vid = 0;
  uint16_t pid = 0;
};

// Kind of the last supported receiver identified (16-bit code, stored
// zero-extended).
extern uint32_t device_kind;
// Vendor and product ID of the receiver last matched by a search.
extern DevInfo dev_info;
// Firmware version as last read in application mode (bit 31 cleared), or
// VERSION_NONE.
extern uint32_t app_version;
// The one main dialog, for the update worker.
extern CUpdateDlg* update_dlg;
// The controls the update worker reaches, filled by the dialog's
// initialisation and cleared when the dialog goes. Their operations may be
// called from the worker: they are carried to the user-interface thread.
extern CControl* update_button;  // IDC_USB_UPDATE
extern CControl* progress_bar;   // IDC_PROGRESS, range 0 to 100
extern CControl* done_label;     // the success label, ID -1
extern CControl* hint_label;     // IDC_HINT
extern CControl* note_label;     // IDC_NOTE
// The chosen firmware file while its checksum is taken and while it is
// written (firmware/firmware_file.h); closed otherwise.
extern FirmwareFile firmware_file;
// The first 4096 bytes of the application-zone image, for the CRC check.
extern uint8_t crc_buffer[4096];

void SetDeviceKind(uint16_t kind);
uint16_t GetDeviceKind();
void SetDevInfo(uint16_t vid, uint16_t pid);
DevInfo* GetDevInfo();

// 5 -> 0x600A, 6 -> 0x6011, anything else -> 0xFFFE.
uint16_t ProductCodeForKind(uint16_t kind);
// 0x600A -> 5, 0x6011 -> 6, anything else -> 0 (no kind).
uint16_t KindForProductCode(uint16_t product_code);

// Puts every process-wide value back to its program-start state, so each
// test (and each run of an embedding front end) starts as the program does.
void ResetUpdateState();
