// A program of the project run as a child process, as a user runs it.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct ChildUsage {
  double cpu_ms = 0;  // user + system
  double max_rss_kib = 0;
  double wall_ms = 0;
};

// Runs `argv` with standard input, output and error on /dev/null; nullopt
// when it cannot start or does not exit 0.
std::optional<ChildUsage> RunChild(const std::vector<std::string>& argv);
