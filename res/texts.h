// Offsets of the texts in both banks of the string table: the dialog's
// texts, and the hints the table of ends (firmware/update_result.h) names.
#pragma once

inline constexpr int kTextFileType = 3;      // label of the file dialog's filter
inline constexpr int kTextUpgraded = 4;      // success label and message
inline constexpr int kTextNewFirmware = 5;   // before the file's version
inline constexpr int kTextTitle = 6;         // window title, message-box caption
inline constexpr int kTextUsbUpdate = 12;    // the update button
inline constexpr int kTextHint = 14;         // the instructions
inline constexpr int kTextCurrentIs = 15;    // before the receiver's version
// The hint's other texts, and the version of a receiver seen only in its
// boot loader (which cannot tell it).
inline constexpr int kTextVersionUnknown = 7;    // in place of the receiver's version
inline constexpr int kTextInBootLoader = 8;      // a receiver in its boot loader, no update running
inline constexpr int kTextStoppedReplug = 9;     // an update stopped, the receiver gone
inline constexpr int kTextStoppedRetry = 10;     // an update stopped, the receiver still here
inline constexpr int kTextClosesAfterUpdate = 11;  // a close asked for during an update
inline constexpr int kTextNoAccess = 13;         // a receiver this user may not open
inline constexpr int kTextBusy = 16;             // another updater holds the receiver ("%u": its process)
inline constexpr int kTextWriting = 17;          // during the write: do not unplug, do not close
inline constexpr int kTextStopQuestion = 18;     // a close during the write: stop it?
inline constexpr int kTextBackInBootLoader = 19; // written, but it restarted in its boot loader
inline constexpr int kTextIgnoredRestart = 20;   // written, but it did not restart
inline constexpr int kTextOtherWaits = 21;       // another receiver waits in its boot loader
inline constexpr int kTextNoLock = 22;           // the receiver's lock cannot be taken ("%s": why)

// Decoration of the note line under a user interface other than Chinese (PRC).
inline constexpr char16_t kNoteDecoration[] = u"      (*^__^*)";
