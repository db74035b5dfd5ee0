// The Qt tests' entry: one QApplication for the process, on the offscreen
// platform unless one is named.
#include <gtest/gtest.h>

#include <QApplication>

// Qt is not built with ThreadSanitizer: memory calls made inside Qt's own
// threads (its thread pool, the file system model) look unsynchronised to
// it. Only calls made from within Qt's libraries are let through; races in
// our code, Qt frames on the stack or not, are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n";
}

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
