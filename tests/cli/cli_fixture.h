// Runs the command-line front end in-process over a simulated bus, with its
// output, error stream and terminal answers in temporary files.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/cli.h"
#include "common/stream_contents.h"
#include "common/update_fixture.h"


struct CliRun {
  int code = -1;
  std::string out;
  std::string err;
  // The lines of `err` that are the program's reasons, each ended: the
  // terminal's questions and progress share the error stream. A reason
  // after an answered question follows the prompt on its line, as the
  // answer's newline is the terminal's echo, not the program's.
  std::string reason;
};

inline std::string ReasonLines(const std::string& err) {
  std::string reasons;
  for (size_t at = 0; at < err.size();) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    const size_t reason = err.find("vantrel-update: ", at);
    if (reason < end) reasons.append(err, reason, end - reason);
    at = end;
  }
  return reasons;
}

// Keeps the JSON lines a test's run wrote, one file per test, for the
// schema test to validate (json_output_test.py): no test's JSON escapes
// the schema.
// The folder's path for the running test's files ("" outside a test).
inline std::string KeptJsonStem() {
#ifdef VU_JSON_LINES_DIR
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return "";
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  std::error_code ec;
  std::filesystem::create_directories(VU_JSON_LINES_DIR, ec);
  return std::string(VU_JSON_LINES_DIR) + "/" + name;
#else
  return "";
#endif
}

inline void KeepJsonLines(const std::string& out) {
#ifdef VU_JSON_LINES_DIR
  const std::string stem = KeptJsonStem();
  if (stem.empty() || out.empty()) return;
  std::ofstream(stem + ".jsonl", std::ios::app) << out;
#else
  (void)out;
#endif
}

// Keeps one JSON document of `list --json` or `info --json` (`kind`: list,
// info) for the schema test, which validates it against its definition.
inline void KeepJsonDocument(const std::string& kind, const std::string& out) {
#ifdef VU_JSON_LINES_DIR
  const std::string stem = KeptJsonStem();
  if (stem.empty() || out.empty()) return;
  std::error_code ec;
  for (int n = 0;; ++n) {
    const std::string path = stem + "." + std::to_string(n) + "." + kind + ".json";
    if (std::filesystem::exists(path, ec)) continue;
    std::ofstream(path) << out;
    return;
  }
#else
  (void)kind;
  (void)out;
#endif
}

// `update` with `options`; `answer` is what is typed on the terminal (null:
// there is no terminal).
inline CliRun RunCliUpdate(const CliOptions& options, HidPlatform& bus, CliEnvironment& env,
                           const char* answer) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::FILE* in = nullptr;
  if (answer != nullptr) {
    in = std::tmpfile();
    std::fputs(answer, in);
    std::rewind(in);
  }
  env.out = out;
  env.err = err;
  env.in = in;
  CliRun run;
  run.code = RunUpdate(options, bus, env);
  run.out = Contents(out);
  run.err = Contents(err);
  run.reason = ReasonLines(run.err);
  if (options.json) KeepJsonLines(run.out);
  std::fclose(out);
  std::fclose(err);
  if (in != nullptr) std::fclose(in);
  return run;
}

// `update FILE`, with --yes when `yes`; otherwise `answer` is what is typed
// on the terminal (null: there is no terminal). With --allow-reinstall: a
// rerun after a success writes the same version again, as a user would.
inline CliRun RunCliUpdate(HidPlatform& bus, const std::string& file, CliEnvironment env,
                           uint32_t wait_seconds = 2, bool yes = true,
                           const char* answer = nullptr) {
  CliOptions options;
  options.command = CliOptions::Command::Update;
  options.file = file;
  options.yes = yes;
  options.allow_reinstall = true;
  options.wait_seconds = wait_seconds;
  return RunCliUpdate(options, bus, env, answer);
}
