/*
 * Checks the argument parser and the help text in-process, without starting the tool. The parsing
 * tests run tables of argument lists through `parse`, which builds an argv like that of `main` and
 * returns status, options and error together. The help test takes its expectations from
 * `kCommandInfos` and `kOptionInfos`, the tables that describe the commands and options, so a new
 * entry there is checked without an edit here.
 */
#include "admin/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

struct Parsed {
  int status = -1;
  Options opt;
  std::string error;
};

/// Parses `args` as the program's arguments. The parsed texts point into
/// the arguments, which therefore stay until the next call.
Parsed parse(std::vector<std::string> args) {
  static std::vector<std::string> kept;
  kept = std::move(args);
  kept.insert(kept.begin(), "telnet-passwd");
  std::vector<char*> argv;
  // Pointers are taken only after the insert above: inserting moves the strings, and a short
  // string may hold its characters inside the object itself.
  for (std::string& a : kept) argv.push_back(a.data());
  // The closing null is left out of the count passed on, as with the argv of `main`.
  argv.push_back(nullptr);
  Parsed p;
  p.status = parse_command_line(static_cast<int>(kept.size()), argv.data(), &p.opt, &p.error);
  return p;
}

/// A parsed text, "(none)" when it was not given.
std::string text(const char* s) { return s != nullptr ? s : "(none)"; }

}  // namespace

TEST(CommandLineTest, OptionsAnywhereAndDashDashEndsThem) {
  struct Case {
    std::vector<std::string> args;
    const char* command;
    const char* name;
    const char* uid;
    const char* home;
  } cases[] = {
      {{"add", "bob", "--uid", "5"}, "add", "bob", "5", "(none)"},
      {{"--uid=5", "add", "bob"}, "add", "bob", "5", "(none)"},
      {{"add", "-u5", "-d", "/h", "bob"}, "add", "bob", "5", "/h"},
      {{"add", "--home=/h", "bob", "--ui", "7"}, "add", "bob", "7", "/h"},  // an unambiguous prefix
      {{"add", "--stdin", "--", "--stdin"}, "add", "--stdin", "(none)", "(none)"},
      {{"add", "--", "-u"}, "add", "-u", "(none)", "(none)"},
      {{"add", "-d", "--stdin", "bob"}, "add", "bob", "(none)", "--stdin"},  // a value is a value
      {{"list"}, "list", "(none)", "(none)", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    ASSERT_EQ(p.status, 0) << p.error;
    EXPECT_EQ(text(p.opt.command), c.command);
    EXPECT_EQ(text(p.opt.name), c.name);
    EXPECT_EQ(text(p.opt.uid), c.uid);
    EXPECT_EQ(text(p.opt.home), c.home);
  }
  // `-om` is two flags in one word, and `--des` sets the fourth bit.
  Parsed p = parse({"add", "bob", "-om", "--stdin", "--des"});
  ASSERT_EQ(p.status, 0);
  // Compares the whole mask, so a bit set without its option fails as well.
  EXPECT_EQ(p.opt.given, unsigned{kOptNonUnique | kOptCreateHome | kOptStdin | kOptDes});
}

// A message names just the part at fault: `--bogus=1` is reported without its value, and `-ox`
// blames `-x` because `-o` is known.
TEST(CommandLineTest, OneMessageForEveryMistake) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"add", "bob", "--bogus"}, "unknown option '--bogus'"},
      {{"add", "bob", "--bogus=1"}, "unknown option '--bogus'"},
      {{"add", "bob", "-x"}, "unknown option '-x'"},
      {{"add", "bob", "-ox"}, "unknown option '-x'"},
      {{"add", "bob", "--s"}, "unknown option '--s'"},  // --shell, --skel or --stdin
      {{"add", "bob", "--des=1"}, "option --des takes no value"},
      {{"add", "bob", "--create-home=yes"}, "option --create-home takes no value"},
      {{"add", "bob", "--uid"}, "option --uid (-u) needs a value"},
      {{"add", "bob", "-g"}, "option --gid (-g) needs a value"},
      {{"add", "bob", "--etc"}, "option --etc needs a value"},
      {{"add", "bob", "carol"}, "unexpected argument 'carol'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    EXPECT_EQ(p.status, kExitUsage);
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(CommandLineTest, TheHelpFitsATerminalAndNamesEveryOption) {
  std::string all = usage_text();
  for (const CommandInfo* c = kCommandInfos; c->name != nullptr; c++) {
    SCOPED_TRACE(c->name);
    EXPECT_NE(all.find(std::string("  ") + c->name), std::string::npos);
    std::string help = command_help(*c);
    all += help;
    for (const OptionInfo* o = kOptionInfos; o->long_name != nullptr; o++) {
      // With bit 0 the mask test below is false for every command, so it would demand that the
      // help leave the option out.
      if (o->bit == 0) continue;  // the options of every command
      // The leading newline ties the match to the start of a line. Four blanks stand in for a
      // missing `-u, `, which keeps the long names in one column.
      const std::string head = std::string("\n  ") +
                               (o->short_name ? std::string("-") + o->short_name + ", " : "    ") +
                               "--" + o->long_name;
      // Checks both directions: an option the command takes must be listed, and one it does not
      // take must be absent.
      EXPECT_EQ(help.find(head) != std::string::npos, (o->bit & c->options) != 0) << head << "\n"
                                                                                  << help;
    }
  }
  std::istringstream lines(all);
  // 79 characters leave the last column of an 80-column terminal free.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
}
