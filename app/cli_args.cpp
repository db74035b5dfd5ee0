// The command line's arguments and its help, and the desktop program's:
// one reader, two sets of options.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <getopt.h>

#include "app/cli.h"
#include "app/cli_common.h"
#include "res/messages.h"

// The page is joined from four parts: this program's own text around the lines of
// RecordOptionsHelp and SimOptionsHelp, which DesktopUsageText uses too, so a shared option is
// worded once for both programs. Each part has to end with a line break, or the next one would
// start on the same line.
std::string UsageText() {
  return Tr(R"(Usage: vantrel-update [OPTION]... list
  or:  vantrel-update [OPTION]... info FILE
  or:  vantrel-update [OPTION]... update FILE
  or:  vantrel-update [OPTION]... --all update FILE
  or:  vantrel-update replay-info RECORDING
Update the firmware of the game-controller receiver.

Commands:
  list           list the receivers present: device node, port, mode, product
                 code and firmware version
  info FILE      show the header of a firmware file (.dat) and its SHA-256
  update FILE    update the receiver with FILE
  replay-info RECORDING
                 show what a recording (--record) holds: program, receiver,
                 steps reached with their times, outcome

Options:
  -y, --yes             confirm the versions without asking
      --allow-older     with --yes: write a version older than the receiver's
      --allow-reinstall
                        with --yes: write the version the receiver already runs
  -w, --wait=SECONDS    how long to wait for the receiver (default 30)
      --port=PORT       only the receiver on this port (as list shows it);
                        update needs it when more than one receiver is present,
                        and takes it more than once to update several at once
      --all             update: every receiver present that FILE is built for,
                        all at once
      --json            list, info: write one JSON document; update: one JSON
                        object per line for each step, and a summary
      --dry-run         update: find and probe the receivers and say what the
                        update would do to each, touching none (no switch, no
                        erase); exits 0 when none would fail
      --sha256=HEX      update: refuse FILE unless its SHA-256 is HEX (as info
                        shows it), before any receiver is touched
      --trace           write the diagnostic trace to standard error
      --no-shared-lock  update even where no lock folder shared by every user
                        can be used (/run/lock/vantrel-update, /run/lock): the
                        receiver is then not kept from other updaters
)") + RecordOptionsHelp() + SimOptionsHelp() + Tr(R"(  -h, --help            show this help
  -V, --version         show the program's version

Exit status:
  0  the command succeeded (for update: the receiver came back with the file's
     firmware; with several, every one to be updated did: one skipped under
     --all, up to date or of another product, is no failure)
  1  it failed; the reason is on standard error
  2  usage error
  3  update: written, but the receiver has not come back within the wait;
     unplug it, plug it in again and run list
  4  everything else succeeded, but standard output or standard error could
     not be written (a closed pipe, a full disk)
  5  the replay (--replay) differs from its recording; standard error says
     where: event, step, expected and sent report
  130, 143, 129  update stopped by Ctrl-C, SIGTERM or SIGHUP; the receiver is
                 untouched before its switch, and stays in its boot loader
                 after it until the update is run again
)");
}

// Carries no heading of its own, because the two help texts place it differently: in the middle of
// the option list here, directly under "Options:" for the desktop program.
std::string RecordOptionsHelp() {
  return Tr(R"(      --record=FILE     write what passes between the program and the receiver
                        to FILE, one JSON object a line: the program, its
                        version and language, the date, the firmware file's
                        header and SHA-256 (never its bytes), every interface
                        path and ID seen, every report sent and received with
                        its time, the system's errors and the outcome. Nothing
                        about you beyond the device paths. Attach it to a
                        problem report
      --replay=FILE     play a recording back instead of a receiver, comparing
                        every report the program sends with the recorded one
      --replay-speed=SPEED
                        recorded (default): the recorded delays; fast: none
)");
}

// Help and version are spelled out again here, since the shared parts do not hold them; a change
// to their wording belongs in UsageText as well.
std::string DesktopUsageText() {
  return Tr(R"(Usage: vantrel-update-gui [OPTION]...
Open the updater's dialog for the game-controller receiver.

Options:
)") + RecordOptionsHelp() + Tr(R"(
Options for demos and tests:
)") + SimOptionsHelp() + Tr(R"(  -h, --help            show this help
  -V, --version         show the program's version

Exit status:
  0  the dialog was closed: the last update succeeded, or none was made
  1  the last update failed, or there is no display to show it on
  2  usage error
  5  the replay (--replay) differs from its recording
)");
}

namespace {

// Long options without a short form get codes past every character.
enum : int { kOptPort = 256, kOptJson, kOptTrace, kOptSim, kOptSimBoot, kOptSimProduct,
             kOptSimVersion, kOptSimNextVersion, kOptSimNeverBack, kOptAllowOlder,
             kOptAllowReinstall, kOptAll, kOptRecord, kOptReplay, kOptReplaySpeed,
             kOptNoSharedLock, kOptDryRun, kOptSha256 };

// With a null flag, getopt_long returns the last field, so "--wait" and "-w" both arrive as 'w'
// and share one case. A new option needs its code in the enum, a row here and a case in
// ReadOptions; without the case it would end in the error branch. The row of nulls marks the end
// for getopt_long and for the loops below.
const option kLongOptions[] = {
    {"yes", no_argument, nullptr, 'y'},
    {"allow-older", no_argument, nullptr, kOptAllowOlder},
    {"allow-reinstall", no_argument, nullptr, kOptAllowReinstall},
    {"wait", required_argument, nullptr, 'w'},
    {"port", required_argument, nullptr, kOptPort},
    {"all", no_argument, nullptr, kOptAll},
    {"json", no_argument, nullptr, kOptJson},
    {"dry-run", no_argument, nullptr, kOptDryRun},
    {"sha256", required_argument, nullptr, kOptSha256},
    {"trace", no_argument, nullptr, kOptTrace},
    {"no-shared-lock", no_argument, nullptr, kOptNoSharedLock},
    {"record", required_argument, nullptr, kOptRecord},
    {"replay", required_argument, nullptr, kOptReplay},
    {"replay-speed", required_argument, nullptr, kOptReplaySpeed},
    {"sim", no_argument, nullptr, kOptSim},
    {"sim-boot", no_argument, nullptr, kOptSimBoot},
    {"sim-product", required_argument, nullptr, kOptSimProduct},
    {"sim-version", required_argument, nullptr, kOptSimVersion},
    {"sim-next-version", required_argument, nullptr, kOptSimNextVersion},
    {"sim-never-back", no_argument, nullptr, kOptSimNeverBack},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Whether the option with this code takes a value.
bool TakesValue(int code) {
  // Searching the command line's table serves the desktop program too: every code in
  // kDesktopOptions is also here, with the same kind of argument.
  for (const option& o : kLongOptions) {
    if (o.name != nullptr && o.val == code) return o.has_arg != no_argument;
  }
  // A code without a row counts as taking no value.
  return false;
}

// The name an option was given by, for messages: "--wait" or "-w".
std::string OptionName(int code) {
  // The long name wins wherever the table has one, so a mistake made with -w is reported under
  // "--wait".
  for (const option& o : kLongOptions) {
    if (o.name != nullptr && o.val == code) return std::string("--") + o.name;
  }
  // Reached just for a code with no row in the table. The codes from 256 up all have one, so the
  // cast to char does not cut any of them short.
  return std::string("-") + static_cast<char>(code);
}

// A number of seconds as people write it: decimal digits only, so that
// "010" is ten (not octal eight) and no blank, sign or prefix slips in.
bool ParseSeconds(const char* text, uint32_t max, uint32_t* value) {
  // 64 bits leave room for one more digit before the limit is tested: v is at most `max`, a 32-bit
  // number, when it is multiplied by ten. With a max of 86400, "86401" grows through 8, 86, 864
  // and 8640 and is refused at its last digit. `value` is written on success alone, so a refused
  // text leaves the caller's default in place.
  uint64_t v = 0;
  // Without this test "--wait=" would run through the loop with no digit and count as 0.
  if (*text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > max) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

// The options of the desktop program: the simulated receiver's, help and
// version; it has no commands.
const option kDesktopOptions[] = {
    {"record", required_argument, nullptr, kOptRecord},
    {"replay", required_argument, nullptr, kOptReplay},
    {"replay-speed", required_argument, nullptr, kOptReplaySpeed},
    {"sim", no_argument, nullptr, kOptSim},
    {"sim-boot", no_argument, nullptr, kOptSimBoot},
    {"sim-product", required_argument, nullptr, kOptSimProduct},
    {"sim-version", required_argument, nullptr, kOptSimVersion},
    {"sim-next-version", required_argument, nullptr, kOptSimNextVersion},
    {"sim-never-back", no_argument, nullptr, kOptSimNeverBack},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// What reading the options came to.
enum class Read { Words, Help, Version, Error };

// Reads the options of `table` (short ones: `shorts`, as getopt spells them)
// into `o` as GNU tools read them, and leaves the other words in `words`.
// Help and version end the reading at once, whatever follows.
Read ReadOptions(const std::vector<std::string>& args, const option* table, const char* shorts,
                 CliOptions& o, std::vector<std::string>* words, std::string* error) {
  // getopt_long wants a writable argv with the program's name first; it
  // moves the words (command and file) behind the options it has read.
  std::vector<std::string> storage;
  // One slot more than the arguments, for the program's name, which getopt_long skips.
  storage.reserve(args.size() + 1);
  storage.emplace_back("vantrel-update");
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `storage`, so it must not grow or be changed from here
  // on: a short string may hold its characters inside the object, and moving it would leave argv
  // pointing at nothing.
  for (std::string& word : storage) argv.push_back(word.data());
  // The closing null that a C argument vector ends with. argc does not count it, and it is dropped
  // again when the words are copied out.
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  // The letters of the short options, to tell an unknown one from one that
  // lacks its value.
  std::string letters;
  // "yw:hV" becomes "ywhV": the colon says that w takes a value and is no option itself.
  for (const char* p = shorts; *p != '\0'; ++p) {
    if (*p != ':') letters += *p;
  }
  const std::string optstring = std::string(":") + shorts;
  // 0 starts a fresh scan, so the parser can be called again; the leading
  // ':' reports a missing value apart from an unknown option, and the
  // messages are our own.
  optind = 0;
  opterr = 0;
  for (;;) {
    // Options may stand before or after the command, and a long one may be shortened as long as it
    // stays unique. The results come through the globals optarg, optind and optopt, so two threads
    // must not read options at the same time.
    const int c = getopt_long(argc, argv.data(), optstring.c_str(), table, nullptr);
    if (c == -1) break;
    // The sim options are parsed where the desktop program parses them too.
    auto sim_option = [&](const char* name) {
      // Name and value are handed over as two words, even when they were typed as
      // "--sim-version=2.10"; optarg is null for an option without a value, and the name then goes
      // alone.
      std::vector<std::string> pair = {name};
      if (optarg != nullptr) pair.emplace_back(optarg);
      size_t at = 0;
      // Anything but Taken counts as a usage error. No message is written here, as ParseSimOption
      // is given `error` for that.
      return ParseSimOption(pair, at, &o, error) == OptionMatch::Taken;
    };
    switch (c) {
      // What stands before still counts: "--bogus --help" is an error, while "--help --bogus"
      // shows the help. The checks after the loop are passed over as well.
      case 'h':
        return Read::Help;
      case 'V':
        return Read::Version;
      case 'y': o.yes = true; break;
      case kOptAllowOlder: o.allow_older = true; break;
      case kOptAllowReinstall: o.allow_reinstall = true; break;
      case kOptTrace: o.trace = true; break;
      case kOptNoSharedLock: o.no_shared_lock = true; break;
      case kOptJson: o.json = true; break;
      case kOptDryRun: o.dry_run = true; break;
      case kOptSha256: {
        // An empty value fails the length test, so an empty `sha256` in the options can mean "not
        // given".
        std::string digest = optarg;
        const bool hex = digest.size() == 64 &&
                         std::all_of(digest.begin(), digest.end(),
                                     [](char d) { return std::isxdigit(static_cast<unsigned char>(d)); });
        if (!hex) {
          *error = Tr("--sha256 takes the file's SHA-256: 64 hexadecimal digits");
          return Read::Error;
        }
        // Either case is accepted and lower case is stored, which is what CliOptions promises. The
        // step through unsigned char is needed because tolower and isxdigit are undefined for
        // negative values.
        for (char& d : digest) d = static_cast<char>(std::tolower(static_cast<unsigned char>(d)));
        o.sha256 = digest;
        break;
      }
      case kOptPort:
        // An empty port has to be refused, as "" in `port` stands for the one receiver present.
        if (*optarg == '\0') {
          *error = Tr("--port takes a port as list shows it");
          return Read::Error;
        }
        o.port = optarg;
        // `port` takes the last one given while `ports` keeps the first mention of each: usb-1,
        // usb-2, usb-1 gives port usb-1 and ports {usb-1, usb-2}. Without the search, one receiver
        // could be listed for update twice.
        if (std::find(o.ports.begin(), o.ports.end(), o.port) == o.ports.end()) {
          o.ports.push_back(o.port);
        }
        break;
      case kOptAll: o.all = true; break;
      case kOptRecord:
      case kOptReplay:
        // An empty name would look like an option not given, since the checks after the loop and
        // ParseCommandLine's callers see just the string.
        if (*optarg == '\0') {
          *error = TrFormat("%s takes a file name", OptionName(c).c_str());
          return Read::Error;
        }
        (c == kOptRecord ? o.record : o.replay) = optarg;
        break;
      case kOptReplaySpeed:
        if (std::strcmp(optarg, "fast") != 0 && std::strcmp(optarg, "recorded") != 0) {
          *error = Tr("--replay-speed takes fast or recorded");
          return Read::Error;
        }
        // Assigned rather than merely set, so that the last of several --replay-speed options
        // decides and "recorded" can undo an earlier "fast".
        o.replay_fast = std::strcmp(optarg, "fast") == 0;
        break;
      // The limit is one day, 24 * 3600 = 86400 seconds. "0" is a valid number to ParseSeconds, so
      // it is tested apart.
      case 'w':
        // 0 would give up before the receiver could be seen at all.
        if (!ParseSeconds(optarg, 24 * 3600, &o.wait_seconds) || o.wait_seconds == 0) {
          *error = Tr("--wait takes a number of seconds from 1 to 86400");
          return Read::Error;
        }
        break;
      case kOptSim:
      case kOptSimBoot:
      case kOptSimProduct:
      case kOptSimVersion:
      case kOptSimNextVersion:
      case kOptSimNeverBack:
        // The temporary string of OptionName lives until the whole condition has been evaluated,
        // long enough for sim_option to copy the name.
        if (!sim_option(OptionName(c).c_str())) return Read::Error;
        break;
      case ':':
      // optopt tells the cases apart: a character outside `letters` is an unknown short option,
      // another non-zero code is a known option with its value missing or unwanted, and 0 is a
      // long word that matched no single option.
      default:
        // A missing value, a value given to an option that takes none
        // ("--yes=1"; some getopt_long report that as a missing value too),
        // an unknown option or an ambiguous abbreviation.
        if (optopt != 0 && optopt < 256 &&
            letters.find(static_cast<char>(optopt)) == std::string::npos) {
          // A word that starts with the unknown letter ("-platform", a long
          // option with one dash) is named whole, not as its first letter.
          std::string word;
          // getopt moves optind past a word once its last letter is read, so the word at fault is
          // at optind while letters remain and just before it otherwise.
          for (int at : {optind - 1, optind}) {
            if (at <= 0 || at >= argc) continue;
            const std::string w = argv[at];
            // The unknown letter must come right after the dash: "-platform" is named whole, but
            // in "-yx" the x follows a known letter, `word` stays empty and the message names -x.
            if (w.size() > 2 && w[0] == '-' && w[1] == static_cast<char>(optopt)) word = w;
          }
          *error = !word.empty()
                       ? TrFormat("unknown option %s", ShownName(word).c_str())
                       : TrFormat("unknown option -%s",
                                  ShownName(std::string(1, static_cast<char>(optopt))).c_str());
        } else if (optopt != 0) {
          *error = TakesValue(optopt) ? TrFormat("%s needs a value", OptionName(optopt).c_str())
                                      : TrFormat("%s takes no value", OptionName(optopt).c_str());
        } else {
          // An abbreviation that several long options start with is
          // ambiguous, not unknown: name them.
          const std::string word = argv[optind - 1];
          // Takes off the dashes and any value: in "--sim-n=1" the '=' is at 7, so five
          // characters, "sim-n", remain. Without '=' the count is still huge and substr takes the
          // rest of the word.
          const std::string given = word.substr(2, word.find('=') - 2);
          std::string matches;
          // Goes through the caller's table, so the desktop program suggests none of the command
          // line's own options. The rfind test keeps a word without two dashes from matching.
          for (const option* t = table; word.rfind("--", 0) == 0 && t->name != nullptr; ++t) {
            if (std::strncmp(t->name, given.c_str(), given.size()) == 0) {
              // A comma gets into `matches` with the second name, which is how the message below
              // knows an ambiguity: "--sim-n" gives "--sim-next-version, --sim-never-back".
              matches += (matches.empty() ? "--" : ", --") + std::string(t->name);
            }
          }
          *error = matches.find(',') != std::string::npos
                       ? TrFormat("ambiguous option %s: %s", ShownName(word).c_str(),
                                  matches.c_str())
                       : TrFormat("unknown option %s", ShownName(word).c_str());
        }
        return Read::Error;
    }
  }
  // The words have been moved behind the options, so they start at optind; the - 1 leaves out the
  // closing null. They are copied as strings because `storage` goes away on return.
  words->assign(argv.begin() + optind, argv.end() - 1);
  // Tested after the loop, so the order of the options makes no difference, and here rather than
  // in the callers, so it holds for both programs.
  if (!o.replay.empty() && o.sim) {
    *error = Tr("--replay and the simulated receiver exclude each other");
    return Read::Error;
  }
  if (!o.replay.empty() && !o.record.empty()) {
    *error = Tr("--record and --replay exclude each other");
    return Read::Error;
  }
  return Read::Words;
}

}  // namespace

std::optional<DesktopOptions> ParseDesktopCommandLine(const std::vector<std::string>& args,
                                                      std::string* error) {
  // ReadOptions fills a CliOptions, so one serves as a scratch object. Its command-line fields
  // keep their defaults, as neither kDesktopOptions nor "hV" has an option that sets them.
  CliOptions o;
  std::vector<std::string> words;
  DesktopOptions desktop;
  switch (ReadOptions(args, kDesktopOptions, "hV", o, &words, error)) {
    case Read::Error: return std::nullopt;
    case Read::Help: desktop.help = true; return desktop;
    case Read::Version: desktop.version = true; return desktop;
    case Read::Words: break;
  }
  if (!words.empty()) {
    *error = TrFormat("unknown argument %s", ShownName(words[0]).c_str());
    return std::nullopt;
  }
  // Each assignment copies one base part out of `o`; the command line's other fields stay behind.
  // A further base shared by both option types would need its own line here.
  static_cast<SimOptions&>(desktop) = o;
  static_cast<RecordOptions&>(desktop) = o;
  return desktop;
}

std::optional<CliOptions> ParseCommandLine(const std::vector<std::string>& args,
                                           std::string* error) {
  CliOptions o;
  std::vector<std::string> words;
  // Help and version return before the words are looked at, so they need no command.
  switch (ReadOptions(args, kLongOptions, "yw:hV", o, &words, error)) {
    case Read::Error: return std::nullopt;
    case Read::Help: o.command = CliOptions::Command::Help; return o;
    case Read::Version: o.command = CliOptions::Command::Version; return o;
    case Read::Words: break;
  }
  if (words.empty()) {
    *error = Tr("no command given");
    return std::nullopt;
  }
  const std::string& command = words[0];
  // Counts the command word itself: one for list, two for a command with its file. An unknown
  // command gets 2 as well, but returns below before the count is used.
  const size_t want = (command == "list") ? 1 : 2;
  if (command == "replay-info") {
    o.command = CliOptions::Command::ReplayInfo;
  } else if (command == "list") {
    o.command = CliOptions::Command::List;
  } else if (command == "info") {
    o.command = CliOptions::Command::Info;
  } else if (command == "update") {
    o.command = CliOptions::Command::Update;
  } else {
    *error = TrFormat("unknown command %s", ShownName(command).c_str());
    return std::nullopt;
  }
  // "update" alone and "update a b" both give "update needs one FILE"; "list x" gives "list takes
  // no arguments".
  if (words.size() != want) {
    *error = want == 2 ? TrFormat("%s needs one FILE", command.c_str())
                       : TrFormat("%s takes no arguments", command.c_str());
    return std::nullopt;
  }
  // For replay-info this is the recording, not a firmware file.
  if (want == 2) o.file = words[1];
  // From here on, options that do not fit the command are refused rather than ignored, so that
  // nobody believes, say, that info checked a --sha256.
  if (o.all && o.command != CliOptions::Command::Update) {
    *error = Tr("--all is for update");
    return std::nullopt;
  }
  // With both options given, the message names --dry-run.
  if ((o.dry_run || !o.sha256.empty()) && o.command != CliOptions::Command::Update) {
    *error = o.dry_run ? Tr("--dry-run is for update") : Tr("--sha256 is for update");
    return std::nullopt;
  }
  if (o.all && !o.ports.empty()) {
    *error = Tr("--all and --port exclude each other");
    return std::nullopt;
  }
  // `ports` holds no duplicates, so list with the same port given twice passes.
  if (o.ports.size() > 1 && o.command != CliOptions::Command::Update) {
    *error = TrFormat("%s takes one --port", command.c_str());
    return std::nullopt;
  }
  return o;
}

