#include "res/resources.h"

#include <algorithm>

namespace {

// Both banks share one layout; offsets that no operation shows stay empty.
// Offsets 7 to 11, 13 and 16 to 22 are the dialog's own additions: the state
// of a receiver in its boot loader, a close put off, a receiver this user may
// not open, a receiver another updater holds, the write under way and the
// question a close asks then, a receiver left in its boot loader after its
// write, another receiver waiting in its boot loader, a lock that cannot be
// taken.
const std::vector<std::pair<uint32_t, std::u16string>> kStringTable = {
    // Chinese (PRC) bank.
    {132, u"文件类型中显示的内容"},
    {133, u"升级成功。"},
    {134, u"升级新固件"},
    {135, u"Vantrel Update v2.15"},
    {136, u"未知（引导程序）"},
    {137, u"接收器处于引导程序中。\r\n\r\n点击 USB 升级按钮，选择固件文件(.dat)升级。"},
    {138, u"升级已中断，接收器停留在引导程序中。\r\n\r\n重新插入接收器，升级将重新开始。"},
    {139, u"升级已中断，接收器停留在引导程序中。\r\n\r\n点击 USB 升级按钮，重新选择固件文件(.dat)升级。"},
    {140, u"正在升级。\r\n\r\n升级结束后窗口将自动关闭。"},
    {141, u"USB 升级"},
    {142, u"已插入接收器，但当前用户无权打开它。\r\n\r\n请安装 udev 规则 70-vantrel-receiver.rules"
          u"（随 vantrel-update 软件包安装），然后重新插入接收器。"},
    {143, u"1. 插入接收器。 \r\n\r\n2. 点击 USB 升级按钮，选择固件文件(.dat)升级。"},
    {144, u"当前版本为"},
    {145, u"另一个程序正在升级此接收器（进程 %u）。\r\n\r\n请等待该升级结束。"},
    {146, u"正在写入接收器的固件。\r\n\r\n请勿拔出接收器，也不要关闭此窗口，直到升级结束。"},
    {147, u"正在升级。现在停止会使接收器停留在引导程序中；请再次运行升级以完成它。"},
    {148, u"固件已写入，但接收器重新启动后仍处于引导程序中。\r\n\r\n点击 USB 升级按钮，重新选择固件文件(.dat)升级。"},
    {149, u"固件已写入，但接收器没有重新启动，仍停留在引导程序中。\r\n\r\n重新插入接收器，或点击 USB 升级按钮，重新选择固件文件(.dat)升级。"},
    {150, u"另一个接收器正在引导程序中等待。\r\n\r\n它不会被改动；本次升级结束后，下一次升级将升级它。"},
    {151, u"无法取得此接收器的更新锁（%s），因此不会改动它。\r\n\r\n请排除该问题，本窗口会自动重试。"},
    // English bank.
    {241, u"File type"},
    {242, u"Firmware upgraded!"},
    {243, u"New firmware"},
    {244, u"Vantrel Update v2.15"},
    {245, u"unknown (boot loader)"},
    {246, u"The receiver is in its boot loader.\r\n\r\nClick \"USB Update\" button and select firmware "
          u"file."},
    {247, u"The update stopped: the receiver waits in its boot loader.\r\n\r\nPlug the receiver in "
          u"again and the update starts again."},
    {248, u"The update stopped: the receiver waits in its boot loader.\r\n\r\nClick \"USB Update\" "
          u"button and select firmware file again."},
    {249, u"The update is running.\r\n\r\nThe window will close when the update has ended."},
    {250, u"USB Update"},
    {251, u"A receiver is connected, but this user may not open it.\r\n\r\nInstall the udev rule "
          u"70-vantrel-receiver.rules (the vantrel-update package brings it), then plug the "
          u"receiver in again."},
    {252, u"1. Make Receiver connect with PC.\r\n\r\n2. Click \"USB Update\" button and select "
          u"firmware file."},
    {253, u"and current is"},
    {254, u"Another program is updating this receiver (process %u).\r\n\r\nWait until that "
          u"update has ended."},
    {255, u"Writing the receiver's firmware.\r\n\r\nDo not unplug the receiver or close this "
          u"window until the update has ended."},
    {256, u"The update is running. Stopping it now leaves the receiver in its boot loader; run the "
          u"update again to finish it."},
    {257, u"The firmware was written, but the receiver started again in its boot loader.\r\n\r\n"
          u"Click \"USB Update\" button and select firmware file again."},
    {258, u"The firmware was written, but the receiver did not restart: it waits in its boot "
          u"loader.\r\n\r\nPlug the receiver in again, or click \"USB Update\" button and select "
          u"firmware file again."},
    {259, u"Another receiver waits in its boot loader.\r\n\r\nIt is left alone: the update after "
          u"this one takes it."},
    {260, u"The receiver's update lock cannot be taken (%s), so it is left alone.\r\n\r\n"
          u"Mend that: this window tries again by itself."},
};

DialogTemplate MakeUpdateDialog() {
  DialogTemplate d;
  d.id = IDD_UPDATE_DIALOG;
  d.language = kLangChinesePrc;
  d.x = 0;
  d.y = 0;
  d.cx = 246;
  d.cy = 140;
  // kDsSetFont declares that the template carries font data, so it belongs with d.font below. The
  // flags combine to 0x80C800C0.
  d.style = kWsPopup | kWsCaption | kWsSysMenu | kDsModalFrame | kDsSetFont;
  d.ex_style = kWsExAppWindow;
  d.caption = u"仅支持";
  d.font = DialogFont{9, 0, false, kDefaultCharset, u"宋体"};
  // Positions are relative to the dialog and leave a margin of 7 units: 7 + 232 + 7 is the width
  // 246, and the button ends at 114 + 19 = 133, 7 above the height 140. The note ends at 105 + 8 =
  // 113, just above the button, so a taller note would run into it. The button starts disabled and
  // takes no clicks until code enables it.
  d.controls = {
      {IDC_PROGRESS, u"msctls_progress32", u"", 7, 7, 232, 14, kWsChild | kWsVisible | kWsBorder, 0},
      {IDC_USB_UPDATE, u"button", u"USB_Update", 7, 114, 232, 19,
       kBsPushButton | kWsChild | kWsVisible | kWsDisabled | kWsTabStop, 0},
      {IDC_STATIC, u"static", u"Firmware upgraded!", 81, 90, 85, 12,
       kSsCenter | kWsChild | kWsVisible | kWsGroup, 0},
      {IDC_HINT, u"static", u"静态", 7, 34, 232, 46, kSsLeft | kWsChild | kWsVisible | kWsGroup, 0},
      {IDC_NOTE, u"static", u"", 7, 105, 232, 8, kSsCenter | kWsChild | kWsVisible | kWsGroup, 0},
  };
  return d;
}

VersionInfo MakeVersionInfo() {
  VersionInfo v;
  v.language = kLangChinesePrc;
  v.code_page = 1200;
  // The same four numbers appear as text in the FileVersion and ProductVersion strings below;
  // nothing derives one from the other, so change them together.
  const uint16_t version[4] = {1, 0, 0, 1};
  std::copy(version, version + 4, v.file_version);
  std::copy(version, version + 4, v.product_version);
  v.file_type = kVftApp;
  v.file_os = kVosNtWindows32;
  v.strings = {
      {u"FileDescription", u"update Microsoft 基础类应用程序"},
      {u"FileVersion", u"1, 0, 0, 1"},
      {u"InternalName", u"update"},
      {u"OriginalFilename", u"update.EXE"},
      {u"ProductName", u"update 应用程序"},
      {u"ProductVersion", u"1, 0, 0, 1"},
  };
  // Language and code page together name the string block: 0x0804 and 0x04B0 become "080404b0" in
  // the resource script. 0x04B0 is 1200, UTF-16, the same value as code_page above.
  v.translation_language = kLangChinesePrc;
  v.translation_code_page = 0x04B0;
  return v;
}

// The program asks for no rights beyond its user's (HID devices open for
// any user) and declares itself aware of the system's DPI, so Windows draws
// the dialog, laid out in dialog units, at the display's scale instead of
// stretching a 96-DPI bitmap. No dependency: the controls keep the classic
// look.
constexpr std::string_view kManifest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\r\n"
    "  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\">\r\n"
    "    <security>\r\n"
    "      <requestedPrivileges>\r\n"
    "        <requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>\r\n"
    "      </requestedPrivileges>\r\n"
    "    </security>\r\n"
    "  </trustInfo>\r\n"
    "  <application xmlns=\"urn:schemas-microsoft-com:asm.v3\">\r\n"
    "    <windowsSettings>\r\n"
    "      <dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true</dpiAware>\r\n"
    "    </windowsSettings>\r\n"
    "  </application>\r\n"
    "</assembly>\r\n";

}  // namespace

// The caller adds the bank's base to the text's offset: text 4 is 129 + 4 = 133 in Chinese and 238
// + 4 = 242 in English. An offset without an entry, such as 0, gives null, so check before
// dereferencing.
const std::u16string* FindStringResource(uint32_t id) {
  for (const auto& entry : kStringTable) {
    if (entry.first == id) return &entry.second;
  }
  return nullptr;
}

const std::vector<std::pair<uint32_t, std::u16string>>& StringTable() { return kStringTable; }

// The first match wins, so controls sharing IDC_STATIC could not be told apart here. The pointer
// refers into controls and is valid only while that vector is unchanged.
const DialogControlTemplate* DialogTemplate::FindControl(int control_id) const {
  for (const auto& control : controls) {
    if (control.id == control_id) return &control;
  }
  return nullptr;
}

const DialogTemplate& UpdateDialogTemplate() {
  static const DialogTemplate dialog = MakeUpdateDialog();
  return dialog;
}

const IconImage* FindIconResource(uint32_t id) {
  return id == IDI_UPDATE ? &UpdateIcon() : nullptr;
}

// The key must match exactly, including case: "FileVersion" is found, "fileversion" gives null.
const std::u16string* VersionInfo::FindString(std::u16string_view key) const {
  for (const auto& entry : strings) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

const VersionInfo& UpdateVersionInfo() {
  static const VersionInfo info = MakeVersionInfo();
  return info;
}

// The view covers a string literal, so it stays valid for the whole run; use its size rather than
// counting on a terminator.
std::string_view UpdateManifest() { return kManifest; }
