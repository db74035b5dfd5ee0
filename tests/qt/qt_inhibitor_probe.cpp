// The dialog's inhibitor alone: takes it, says "held", waits for a line on
// standard input; lets it go, says "released", waits for another.
#include <cstdio>
#include <iostream>
#include <string>

#include <QCoreApplication>

#include "platform/qt/qt_logind_inhibitor.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QtLogindInhibitor inhibitor("vantrel-update-gui");
  std::string line;
  inhibitor.Hold();
  std::puts("held");
  std::fflush(stdout);
  std::getline(std::cin, line);
  inhibitor.Release();
  std::puts("released");
  std::fflush(stdout);
  std::getline(std::cin, line);
  return 0;
}
