// The resources every toolkit reads: exact texts, the dialog template, the
// icon, the version block and the manifest.
#include <gtest/gtest.h>

#include <set>

#include "res/resources.h"

namespace {

TEST(StringTable, HoldsBothBanksExactly) {
  const struct {
    uint32_t id;
    std::u16string text;
  } cases[] = {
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
  };
  std::set<uint32_t> used;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::u16string* text = FindStringResource(c.id);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(*text, c.text);
    used.insert(c.id);
  }
  // The other slots of both banks, and numbers around them, hold nothing.
  for (uint32_t id = 120; id < 270; ++id) {
    if (used.count(id) == 0) {
      EXPECT_EQ(FindStringResource(id), nullptr) << id;
    }
  }
  EXPECT_EQ(StringTable().size(), used.size());
  EXPECT_EQ(kStringTableLanguage, 0x0804);
}

TEST(StringTable, InstructionsAreThreeLinesAndTitleIsSharedByBothBanks) {
  for (uint32_t id : {143u, 252u}) {
    const std::u16string& text = *FindStringResource(id);
    const size_t first = text.find(u"\r\n");
    ASSERT_NE(first, std::u16string::npos);
    EXPECT_EQ(text.substr(first, 4), u"\r\n\r\n");
    EXPECT_EQ(text.find(u"\r\n", first + 4), std::u16string::npos);
    EXPECT_EQ(text.substr(first + 4, 2), u"2.");
  }
  EXPECT_EQ(*FindStringResource(135), *FindStringResource(244));
}

TEST(DialogTemplate, MatchesTemplate102) {
  const DialogTemplate& d = UpdateDialogTemplate();
  EXPECT_EQ(d.id, 102u);
  EXPECT_EQ(d.language, 0x0804);
  EXPECT_EQ(d.x, 0);
  EXPECT_EQ(d.y, 0);
  EXPECT_EQ(d.cx, 246);
  EXPECT_EQ(d.cy, 140);
  EXPECT_EQ(d.style, 0x80C800C0u);
  EXPECT_EQ(d.ex_style, 0x00040000u);
  EXPECT_EQ(d.caption, u"仅支持");
  EXPECT_EQ(d.font.point_size, 9);
  EXPECT_EQ(d.font.weight, 0);
  EXPECT_FALSE(d.font.italic);
  EXPECT_EQ(d.font.charset, 1);
  EXPECT_EQ(d.font.face, u"宋体");

  const struct {
    int id;
    std::u16string window_class, text;
    int x, y, cx, cy;
    uint32_t style;
  } controls[] = {
      {1003, u"msctls_progress32", u"", 7, 7, 232, 14, 0x50800000u},
      {1007, u"button", u"USB_Update", 7, 114, 232, 19, 0x58010000u},
      {-1, u"static", u"Firmware upgraded!", 81, 90, 85, 12, 0x50020001u},
      {1008, u"static", u"静态", 7, 34, 232, 46, 0x50020000u},
      {1011, u"static", u"", 7, 105, 232, 8, 0x50020001u},
  };
  ASSERT_EQ(d.controls.size(), std::size(controls));
  for (size_t i = 0; i < d.controls.size(); ++i) {
    SCOPED_TRACE(controls[i].id);
    const DialogControlTemplate& c = d.controls[i];
    EXPECT_EQ(c.id, controls[i].id);
    EXPECT_EQ(c.window_class, controls[i].window_class);
    EXPECT_EQ(c.text, controls[i].text);
    EXPECT_EQ(c.x, controls[i].x);
    EXPECT_EQ(c.y, controls[i].y);
    EXPECT_EQ(c.cx, controls[i].cx);
    EXPECT_EQ(c.cy, controls[i].cy);
    EXPECT_EQ(c.style, controls[i].style);
    EXPECT_EQ(d.FindControl(controls[i].id), &c);
  }
  EXPECT_EQ(d.FindControl(1234), nullptr);
}

TEST(Icon, IsOurOwn32By32TrueColourImage) {
  const IconImage& icon = UpdateIcon();
  EXPECT_EQ(icon.id, 152u);
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  EXPECT_EQ(icon.bits_per_pixel, 32);
  ASSERT_EQ(icon.pixels.size(), 32u * 32u);
  // A picture, not a blank: transparent corners, an opaque middle, several
  // colours.
  EXPECT_EQ(icon.Pixel(0, 0) >> 24, 0u);
  EXPECT_EQ(icon.Pixel(16, 16) >> 24, 0xFFu);
  const std::set<uint32_t> colours(icon.pixels.begin(), icon.pixels.end());
  EXPECT_GE(colours.size(), 3u);
  EXPECT_EQ(FindIconResource(152), &icon);
  EXPECT_EQ(FindIconResource(151), nullptr);
}

TEST(VersionBlock, DescribesVersion1001) {
  const VersionInfo& v = UpdateVersionInfo();
  EXPECT_EQ(v.language, 0x0804);
  EXPECT_EQ(v.code_page, 1200);
  EXPECT_EQ(std::vector<uint16_t>(v.file_version, v.file_version + 4),
            (std::vector<uint16_t>{1, 0, 0, 1}));
  EXPECT_EQ(std::vector<uint16_t>(v.product_version, v.product_version + 4),
            (std::vector<uint16_t>{1, 0, 0, 1}));
  EXPECT_EQ(v.file_type, 1u);
  EXPECT_EQ(v.file_os, 0x00040004u);
  const std::vector<std::pair<std::u16string, std::u16string>> strings = {
      {u"FileDescription", u"update Microsoft 基础类应用程序"},
      {u"FileVersion", u"1, 0, 0, 1"},
      {u"InternalName", u"update"},
      {u"OriginalFilename", u"update.EXE"},
      {u"ProductName", u"update 应用程序"},
      {u"ProductVersion", u"1, 0, 0, 1"},
  };
  EXPECT_EQ(v.strings, strings);
  EXPECT_EQ(*v.FindString(u"InternalName"), u"update");
  EXPECT_EQ(v.FindString(u"CompanyName"), nullptr);
  EXPECT_EQ(v.translation_language, 0x0804);
  EXPECT_EQ(v.translation_code_page, 0x04B0);
}

TEST(Manifest, IsAnEmptyVersion1AssemblyWithoutDependencies) {
  const std::string_view m = UpdateManifest();
  EXPECT_EQ(kManifestLanguage, 0x0409);
  EXPECT_NE(m.find("<assembly"), std::string_view::npos);
  EXPECT_NE(m.find("manifestVersion=\"1.0\""), std::string_view::npos);
  EXPECT_NE(m.find("</assembly>"), std::string_view::npos);
  EXPECT_EQ(m.find("dependency"), std::string_view::npos);
  EXPECT_EQ(m.find("requestedExecutionLevel"), std::string_view::npos);
  // No element inside the assembly.
  const size_t open_end = m.find('>', m.find("<assembly"));
  EXPECT_EQ(m.find('<', open_end), m.find("</assembly>"));
}

}  // namespace
