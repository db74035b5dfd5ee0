// Offsets of the texts in both banks of the string table.
#pragma once

inline constexpr int kTextFileType = 3;      // label of the file dialog's filter
inline constexpr int kTextUpgraded = 4;      // success label and message
inline constexpr int kTextNewFirmware = 5;   // before the file's version
inline constexpr int kTextTitle = 6;         // window title, message-box caption
inline constexpr int kTextUsbUpdate = 12;    // the update button
inline constexpr int kTextHint = 14;         // the instructions
inline constexpr int kTextCurrentIs = 15;    // before the receiver's version

// Decoration of the note line under a user interface other than Chinese (PRC).
inline constexpr char16_t kNoteDecoration[] = u"      (*^__^*)";
