// The command line as GNU tools take it: --opt=value and --opt value,
// bundled short options, options after the words, "--" before a word that
// looks like an option, unique abbreviations; and every usage error with its
// message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cli.h"

namespace {

using Args = std::vector<std::string>;

// Joins the words with single spaces for SCOPED_TRACE, so a failing row of a table names its own
// command line: {"-w", "7", "list"} reads "-w 7 list". Nothing is quoted, so a blank inside a
// word, as in "--wait= 5", looks like a gap between two words.
std::string Show(const Args& args) {
  std::string all;
  for (const std::string& a : args) all += (all.empty() ? "" : " ") + a;
  // An empty list would leave the trace blank, so it gets a text of its own; both the usage-error
  // table and the desktop table have such a row.
  return all.empty() ? "(nothing)" : all;
}

// Each row states the whole expected result, not only the option it is about, so an option that
// leaks into another field fails here too.
TEST(CommandLineTest, GnuFormsAllGiveTheSameOptions) {
  // Rows are filled by position, so a field added in the middle shifts the values after it in each
  // row. Add new ones at the end or go through the whole table.
  struct Case {
    Args args;
    // Help wins wherever it stands: "--help bogus" never complains of the unknown word, and "list
    // -h" gives Help rather than List.
    CliOptions::Command command;
    std::string file;
    bool yes;
    // Seconds. Rows without the option expect 30, which pins the default. 86400 is the largest
    // value taken; 0 and 86401 are refused in the table of usage errors.
    uint32_t wait;
    std::string port;
    bool json;
  } cases[] = {
      {{"--wait=1", "-y", "list"}, CliOptions::Command::List, "", true, 1, "", false},
      {{"--wait", "1", "--yes", "list"}, CliOptions::Command::List, "", true, 1, "", false},
      {{"-yw", "1", "list"}, CliOptions::Command::List, "", true, 1, "", false},
      {{"-yw1", "list"}, CliOptions::Command::List, "", true, 1, "", false},
      {{"-w", "7", "list"}, CliOptions::Command::List, "", false, 7, "", false},
      // Seconds are decimal: a leading zero is no octal.
      {{"list", "--wait=010"}, CliOptions::Command::List, "", false, 10, "", false},
      {{"-w86400", "list"}, CliOptions::Command::List, "", false, 86400, "", false},
      {{"update", "a.dat", "--yes"}, CliOptions::Command::Update, "a.dat", true, 30, "", false},
      {{"update", "--", "a.dat"}, CliOptions::Command::Update, "a.dat", false, 30, "", false},
      {{"-y", "update", "--", "-odd.dat"}, CliOptions::Command::Update, "-odd.dat", true, 30, "",
       false},
      {{"--", "update", "--yes"}, CliOptions::Command::Update, "--yes", false, 30, "", false},
      {{"--port=usb-0000:00:14.0-2", "update", "a.dat"}, CliOptions::Command::Update, "a.dat",
       false, 30, "usb-0000:00:14.0-2", false},
      {{"update", "a.dat", "--port", "usb-1"}, CliOptions::Command::Update, "a.dat", false, 30,
       "usb-1", false},
      {{"--json", "info", "b.dat"}, CliOptions::Command::Info, "b.dat", false, 30, "", true},
      {{"list", "--js"}, CliOptions::Command::List, "", false, 30, "", true},
      {{"--help", "bogus"}, CliOptions::Command::Help, "", false, 30, "", false},
      // "-" is a word, as a file name.
      {{"info", "-"}, CliOptions::Command::Info, "-", false, 30, "", false},
      {{"list", "-h"}, CliOptions::Command::Help, "", false, 30, "", false},
      {{"-V"}, CliOptions::Command::Version, "", false, 30, "", false},
      {{"--vers"}, CliOptions::Command::Version, "", false, 30, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.args));
    // Declared inside the loop, so a failure can't print a message left by an earlier row.
    std::string error;
    const auto o = ParseCommandLine(c.args, &error);
    // ASSERT, not EXPECT, because the lines below dereference the optional. It leaves the whole
    // test, so the rows after a refused one are not run.
    ASSERT_TRUE(o.has_value()) << error;
    EXPECT_EQ(o->command, c.command);
    // After "--" each word is taken as it stands: {"--", "update", "--yes"} gives the command
    // update and the file "--yes", with yes left false.
    EXPECT_EQ(o->file, c.file);
    EXPECT_EQ(o->yes, c.yes);
    EXPECT_EQ(o->wait_seconds, c.wait);
    EXPECT_EQ(o->port, c.port);
    EXPECT_EQ(o->json, c.json);
    // No row has a simulation option, so the simulated receiver must stay off unless asked for.
    EXPECT_FALSE(o->sim);
  }
}

// Mixes the forms on purpose: a value after "=", a value as the next word, and "--sim-next" as the
// unique abbreviation of --sim-next-version.
TEST(CommandLineTest, SimulatedReceiverOptionsInEitherForm) {
  std::string error;
  const auto o = ParseCommandLine(
      {"--sim-product=0x6011", "--sim-version", "0xD3", "--sim-next=0xD8", "--sim-boot", "list"},
      &error);
  ASSERT_TRUE(o.has_value()) << error;
  // Plain --sim is not among the words, yet sim is expected: the more specific options turn the
  // simulated receiver on by themselves.
  EXPECT_TRUE(o->sim && o->sim_boot);
  // Hexadecimal is read here, while --wait refuses 0x10. The product must fit 16 bits: 0x10000,
  // one more than the largest, is a usage error.
  EXPECT_EQ(o->sim_product, 0x6011);
  EXPECT_EQ(o->sim_version, 0xD3u);
  EXPECT_EQ(o->sim_next_version, 0xD8u);
}

TEST(CommandLineTest, AllowOlderAndReinstallAreTheirOwn) {
  std::string error;
  const auto none = ParseCommandLine({"-y", "update", "a.dat"}, &error);
  ASSERT_TRUE(none.has_value()) << error;
  EXPECT_FALSE(none->allow_older || none->allow_reinstall);
  // The shortest form that works: "--allow-" still fits both options, and the "o" settles it.
  const auto older = ParseCommandLine({"--allow-o", "-y", "update", "a.dat"}, &error);
  ASSERT_TRUE(older.has_value()) << error;
  EXPECT_TRUE(older->allow_older && !older->allow_reinstall);
  const auto again = ParseCommandLine({"update", "a.dat", "--allow-reinstall"}, &error);
  ASSERT_TRUE(again.has_value()) << error;
  EXPECT_TRUE(!again->allow_older && again->allow_reinstall);
  // A prefix of both options is refused rather than resolved to either. The string is shared by
  // the calls of this test, so the message has to be checked before another call can write to it.
  EXPECT_FALSE(ParseCommandLine({"--allow", "update", "a.dat"}, &error).has_value());
  EXPECT_EQ(error, "ambiguous option --allow: --allow-older, --allow-reinstall");
}

TEST(CommandLineTest, SeveralPortsEachOnceInOrderOrAll) {
  std::string error;
  const auto ports = ParseCommandLine(
      {"--port", "usb-2", "update", "a.dat", "--port=usb-1", "--port", "usb-2"}, &error);
  ASSERT_TRUE(ports.has_value()) << error;
  // usb-2, usb-1, usb-2 become usb-2, usb-1: a repeated port keeps its first place, and the order
  // is that of the command line, not sorted. The outer parentheses keep the macro from splitting
  // the braced list at its comma.
  EXPECT_EQ(ports->ports, (std::vector<std::string>{"usb-2", "usb-1"}));
  EXPECT_FALSE(ports->all);
  const auto all = ParseCommandLine({"-y", "--all", "update", "a.dat"}, &error);
  ASSERT_TRUE(all.has_value()) << error;
  EXPECT_TRUE(all->all);
  // --all is a flag of its own and isn't expanded into ports, so the list stays empty.
  EXPECT_TRUE(all->ports.empty());
}

// A digest as sha256sum writes it or in capitals: the same digest.
TEST(CommandLineTest, ADigestIsReadInEitherCase) {
  std::string error;
  // 16 digits and 48 more make the 64 that are required, and the first 16 hold each hexadecimal
  // digit once, so each letter's change of case is checked.
  const std::string upper = "0123456789ABCDEF" + std::string(48, 'F');
  const auto o = ParseCommandLine({"--dry-run", "--sha256", upper, "update", "a.dat"}, &error);
  ASSERT_TRUE(o.has_value()) << error;
  EXPECT_EQ(o->sha256, "0123456789abcdef" + std::string(48, 'f'));
  EXPECT_TRUE(o->dry_run);
}

// Messages are compared whole, so their wording and the order of the names in an ambiguous-option
// list are fixed here; changing either means changing these rows.
TEST(CommandLineTest, UsageErrorsSayWhatIsWrong) {
  struct Case {
    // In a row with a \x escape, the character after it must not be a hexadecimal digit, or C++
    // would read it as part of the escape. "\x07sh" is fine since s is none.
    Args args;
    // The expected text holds the escaped form: the single byte 0x1B appears as the four
    // characters \x1B, with capital digits.
    std::string error;
  } cases[] = {
      {{}, "no command given"},
      {{"-y"}, "no command given"},
      {{"--wait"}, "--wait needs a value"},
      {{"list", "-w"}, "--wait needs a value"},
      {{"update", "a.dat", "--port"}, "--port needs a value"},
      {{"--sim-product", "0x10000", "list"}, "--sim-product takes a number"},
      {{"--wait=abc", "list"}, "--wait takes a number of seconds from 1 to 86400"},
      {{"--wait", "-3", "list"}, "--wait takes a number of seconds from 1 to 86400"},
      {{"--wait=", "list"}, "--wait takes a number of seconds from 1 to 86400"},
      {{"-w0", "list"}, "--wait takes a number of seconds from 1 to 86400"},
      {{"-w86401", "list"}, "--wait takes a number of seconds from 1 to 86400"},
      {{"--wait=0x10", "list"}, "--wait takes a number of seconds from 1 to 86400"},
      {{"--wait= 5", "list"}, "--wait takes a number of seconds from 1 to 86400"},
      {{"--wait=5 ", "list"}, "--wait takes a number of seconds from 1 to 86400"},
      {{"--wait=+5", "list"}, "--wait takes a number of seconds from 1 to 86400"},
      {{"--wait=99999999999999999999", "list"},
       "--wait takes a number of seconds from 1 to 86400"},
      {{"--port=", "update", "a.dat"}, "--port takes a port as list shows it"},
      {{"--yes=1", "list"}, "--yes takes no value"},
      {{"--json=x", "list"}, "--json takes no value"},
      {{"-x", "list"}, "unknown option -x"},
      {{"-yx", "list"}, "unknown option -x"},
      {{"--frobnicate", "list"}, "unknown option --frobnicate"},
      // "--sim-" could be any of five: ambiguous, each named.
      {{"--sim-", "list"},
       "ambiguous option --sim-: --sim-boot, --sim-product, --sim-version, --sim-next-version, "
       "--sim-never-back"},
      {{"--s=1", "list"},
       "ambiguous option --s=1: --sha256, --sim, --sim-boot, --sim-product, --sim-version, "
       "--sim-next-version, --sim-never-back"},
      {{"--all", "list"}, "--all is for update"},
      {{"--dry-run", "info", "a.dat"}, "--dry-run is for update"},
      {{"--sha256=" + std::string(64, 'a'), "list"}, "--sha256 is for update"},
      {{"--sha256=" + std::string(63, 'a'), "update", "a.dat"},
       "--sha256 takes the file's SHA-256: 64 hexadecimal digits"},
      {{"--sha256=" + std::string(63, 'a') + "g", "update", "a.dat"},
       "--sha256 takes the file's SHA-256: 64 hexadecimal digits"},
      {{"--sha256=" + std::string(65, 'a'), "update", "a.dat"},
       "--sha256 takes the file's SHA-256: 64 hexadecimal digits"},
      {{"--all", "--port=usb-1", "update", "a.dat"}, "--all and --port exclude each other"},
      {{"--port=usb-1", "--port=usb-2", "list"}, "list takes one --port"},
      {{"update"}, "update needs one FILE"},
      {{"update", "a.dat", "b.dat"}, "update needs one FILE"},
      {{"info", "--"}, "info needs one FILE"},
      {{"list", "extra"}, "list takes no arguments"},
      {{"flash", "a.dat"}, "unknown command flash"},
      {{"--", "--yes"}, "unknown command --yes"},
      // Words from outside reach the terminal escaped, like file names.
      {{"fl\x1b]0;x\x07sh"}, "unknown command fl\\x1B]0;x\\x07sh"},
      {{"--fr\x1b[2J", "list"}, "unknown option --fr\\x1B[2J"},
      {{"-\x01", "list"}, "unknown option -\\x01"},
      {{"caf\xe9"}, "unknown command caf\\xE9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.args));
    std::string error;
    // Options read before the faulty one don't survive: "-yx" has a good -y, yet the caller gets
    // no options at all, only the message about -x.
    EXPECT_FALSE(ParseCommandLine(c.args, &error).has_value());
    EXPECT_EQ(error, c.error);
  }
}

// The desktop program reads its few options with the same reader: the same
// forms, the same messages; the command line's own options and any word are
// refused.
TEST(DesktopCommandLineTest, TakesTheSimulatedReceiverHelpAndVersionOnly) {
  struct Accepted {
    Args args;
    // Four flags in a row, filled by position: the compiler accepts two of them exchanged, so keep
    // the order sim, sim_boot, help, version.
    bool sim, sim_boot, help, version;
    // 0x600A is expected where no product is given, as 0xD2 is for the version. In the help and
    // version rows these values are only fillers and are not compared.
    uint16_t product;
    uint32_t version_word;
  } accepted[] = {
      {{}, false, false, false, false, 0x600A, 0xD2},
      {{"--sim-product=0x6011"}, true, false, false, false, 0x6011, 0xD2},
      {{"--sim-product", "0x6011", "--sim-boot"}, true, true, false, false, 0x6011, 0xD2},
      {{"--sim-v=0xD3", "--sim"}, true, false, false, false, 0x600A, 0xD3},
      {{"--sim", "--help", "--bogus"}, false, false, true, false, 0x600A, 0xD2},
      {{"-V"}, false, false, false, true, 0x600A, 0xD2},
      {{"--vers"}, false, false, false, true, 0x600A, 0xD2},
  };
  for (const Accepted& c : accepted) {
    SCOPED_TRACE(Show(c.args));
    std::string error;
    // No words at all is accepted here, unlike ParseCommandLine, which answers "no command given".
    // "--sim" is also taken as an exact name, although longer options begin with it.
    const auto o = ParseDesktopCommandLine(c.args, &error);
    ASSERT_TRUE(o.has_value()) << error;
    EXPECT_EQ(o->help, c.help);
    EXPECT_EQ(o->version, c.version);
    // Help and version end the reading; nothing else counts then.
    if (!c.help && !c.version) {
      EXPECT_EQ(o->sim, c.sim);
      EXPECT_EQ(o->sim_boot, c.sim_boot);
      EXPECT_EQ(o->sim_product, c.product);
      EXPECT_EQ(o->sim_version, c.version_word);
    }
  }

  // Several of these words, such as -y, --json and "update a.dat", are good for ParseCommandLine;
  // they are here so that the shared reader doesn't let them through to the desktop program.
  struct Refused {
    Args args;
    std::string error;
  } refused[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"update", "a.dat"}, "unknown argument update"},
      {{"--sim", "list"}, "unknown argument list"},
      {{"-y"}, "unknown option -y"},
      {{"-w", "5"}, "unknown option -w"},
      {{"--yes"}, "unknown option --yes"},
      {{"--json"}, "unknown option --json"},
      {{"--sim-product"}, "--sim-product needs a value"},
      {{"--sim-product=0x10000"}, "--sim-product takes a number"},
      {{"--sim=1"}, "--sim takes no value"},
      {{"--sim-"},
       "ambiguous option --sim-: --sim-boot, --sim-product, --sim-version, --sim-next-version, "
       "--sim-never-back"},
      // A Qt habit: the word is named whole, not as its first letter.
      {{"-platform", "offscreen"}, "unknown option -platform"},
      {{"caf\xe9"}, "unknown argument caf\\xE9"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(Show(c.args));
    std::string error;
    EXPECT_FALSE(ParseDesktopCommandLine(c.args, &error).has_value());
    // In {"-w", "5"} the message names -w alone: the reading ends at the first word refused, so
    // the 5 is never reported.
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
