// The report of every figure beside its goal (docs/performance.md).
#pragma once

#include <string>

struct ReportOptions {
  std::string path;        // where to write it; empty: no report
  std::string commit;      // the commit measured
  std::string kernel_log;  // the kernel tier's log, when it has run
  std::string history;     // before-and-after record of fixes, copied in
  std::string windows_program;  // the shipped 32-bit update.exe, when it was built
  std::string web_figures; // the web page's test's figures (web-figures.json), when it has run
};

bool WriteReport(const ReportOptions& options);
// Replaces only the section of figure 8 (several receivers at once) in the
// report at `options.path`, or adds it when it has none.
bool WriteReportSection(const ReportOptions& options);
// The same for figure 9 (the whole update beside the receiver's own time).
bool WriteRecordedSection(const ReportOptions& options);
// Replaces the web page's section and the notes after it (from
// `options.history`) in the report at `options.path`: the web test's figures
// taken again without the others.
bool WriteWebSection(const ReportOptions& options);
