// The manual page and the shell completion of telnet-passwd say what the
// program does: every command and option, rendered without warnings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "admin/command_line.h"
#include "tests/support/harness.h"
#include "tests/support/records.h"

namespace {

const std::string kManual = std::string(SOURCE_DIR) + "/doc/telnet-passwd.8";
// As configured for installation: it names the default directory.
const std::string kCompletion = COMPLETION_FILE;

std::set<std::string> words(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

/// What the completion offers for the command line `line` (the word under
/// the cursor is its last, "" after a final blank), in a directory `etc`
/// (nullptr: ETC is not set).
std::set<std::string> complete(const std::string& line, const char* etc = "/nonexistent",
                               const std::string& home = "/nonexistent") {
  const std::string script =
      "source \"$1\"; read -ra COMP_WORDS <<< \"$2\"; [[ $2 == *' ' ]] && COMP_WORDS+=('');"
      "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _telnet_passwd; printf '%s\\n' \"${COMPREPLY[@]}\"";
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home};
  if (etc != nullptr) env.push_back(std::string("ETC=") + etc);
  RunResult r = run_program("/bin/bash", env, "", {"-c", script, "bash", kCompletion, line});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return words(r.out);
}

/// The options a command takes, as the completion offers them for "--".
std::set<std::string> long_options(unsigned bits) {
  std::set<std::string> out = {"--help", "--etc"};
  for (const OptionInfo* o = kOptionInfos; o->long_name != nullptr; o++) {
    if (o->bit & bits) out.insert(std::string("--") + o->long_name);
  }
  return out;
}

}  // namespace

TEST(ManualPageTest, RendersWithoutWarnings) {
  if (access("/usr/bin/groff", X_OK) != 0) GTEST_SKIP() << "groff is not installed";
  RunResult r =
      run_program("/usr/bin/groff", {"PATH=/usr/bin:/bin"}, "", {"-ww", "-z", "-man", kManual});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  if (access("/usr/bin/man", X_OK) != 0) GTEST_SKIP() << "man is not installed";
  r = run_program("/usr/bin/man", {"PATH=/usr/bin:/bin", "MANWIDTH=80"}, "",
                  {"--warnings", "-l", kManual});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("telnet-passwd"), std::string::npos);
}

TEST(ManualPageTest, DocumentsEveryCommandOptionAndExitStatus) {
  std::ifstream in(kManual);
  ASSERT_TRUE(in) << kManual;
  std::stringstream content;
  content << in.rdbuf();
  std::string page = content.str();
  // The page's text without its escaped hyphens.
  for (size_t pos; (pos = page.find("\\-")) != std::string::npos;) page.replace(pos, 2, "-");
  for (const CommandInfo* c = kCommandInfos; c->name != nullptr; c++) {
    // Each is an item of COMMANDS: ".BI add \" NAME\"" or ".B list".
    EXPECT_TRUE(page.find(std::string(".TP\n.BI ") + c->name + " \"") != std::string::npos ||
                page.find(std::string(".TP\n.B ") + c->name + "\n") != std::string::npos)
        << c->name;
  }
  for (const OptionInfo* o = kOptionInfos; o->long_name != nullptr; o++) {
    EXPECT_NE(page.find(std::string("--") + o->long_name), std::string::npos) << o->long_name;
    if (o->short_name != 0) {
      EXPECT_NE(page.find(std::string(".BR -") + o->short_name + " \", \" --" + o->long_name),
                std::string::npos)
          << o->long_name;
    }
  }
  for (int status : {kExitOk, kExitFailed, kExitUsage, kExitBadArgument, kExitUidInUse,
                     kExitNoAccount, kExitNameInUse, kExitFile, kExitHome}) {
    EXPECT_NE(page.find(".TP\n.B " + std::to_string(status) + "\n"), std::string::npos) << status;
  }
}

TEST(CompletionTest, OffersTheCommandsOptionsAndAccountNames) {
  std::set<std::string> commands;
  for (const CommandInfo* c = kCommandInfos; c->name != nullptr; c++) commands.insert(c->name);
  EXPECT_EQ(complete("telnet-passwd "), commands);
  EXPECT_EQ(complete("telnet-passwd --etc /x "), commands);
  EXPECT_EQ(complete("telnet-passwd ve"), std::set<std::string>{"verify"});
  EXPECT_EQ(complete("telnet-passwd --"), (std::set<std::string>{"--help", "--etc", "--version"}));
  for (const CommandInfo* c = kCommandInfos; c->name != nullptr; c++) {
    SCOPED_TRACE(c->name);
    EXPECT_EQ(complete(std::string("telnet-passwd ") + c->name + " --"), long_options(c->options));
    EXPECT_EQ(complete(std::string("telnet-passwd ") + c->name + " x --"),
              long_options(c->options));
  }
  // The names of the account file, from $ETC or --etc.
  TempDir dir;
  dir.write("passwd", "# alice:x:1:1:::\r\nbob:x:1:1:::\r\nBert:x:2:2:::\r\ncarol:x:3:3:::");
  const std::set<std::string> names = {"bob", "Bert", "carol"};
  EXPECT_EQ(complete("telnet-passwd lock ", dir.path().c_str()), names);
  EXPECT_EQ(complete("telnet-passwd --etc " + dir.path() + " passwd "), names);
  EXPECT_EQ(complete("telnet-passwd del -d x --etc " + dir.path() + " b"),
            std::set<std::string>{"bob"});
  EXPECT_EQ(complete("telnet-passwd lock bob ", dir.path().c_str()), std::set<std::string>{});
  // --etc as typed: quoted, or under ~, in place of another $ETC.
  EXPECT_EQ(complete("telnet-passwd --etc \"" + dir.path() + "\" lock ", "/tmp"), names);
  EXPECT_EQ(complete("telnet-passwd --etc='" + dir.path() + "' lock ", "/tmp"), names);
  EXPECT_EQ(
      complete("telnet-passwd lock --etc ~/" + dir.path().substr(dir.path().rfind('/') + 1) + " ",
               "/tmp", dir.path().substr(0, dir.path().rfind('/'))),
      names);
  // Values of options.
  EXPECT_EQ(complete("telnet-passwd add bob --uid "), std::set<std::string>{});
  EXPECT_EQ(complete("telnet-passwd add bob --home " + dir.path()),
            std::set<std::string>{dir.path()});
  EXPECT_EQ(complete("telnet-passwd add bob -s /bin/s").count("/bin/sh"), 1u);
  // add offers the system's users, whose ids a new account can take.
  EXPECT_EQ(complete("telnet-passwd add roo").count("root"), 1u);
}

// Without --etc or ETC, the names of the package's directory, where
// telnet-passwd itself then works.
TEST(CompletionTest, OffersTheNamesOfTheDefaultDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "the machine's /etc is replaced in a namespace as root only";
  PrivateRecords system;
  system.etc_file(std::string(TELNET_LOGIN_ETC_DIR).substr(5) + "/passwd",
                  "bob:x:1:1:::\r\ncarol:x:3:3:::\r\n");
  EXPECT_EQ(complete("telnet-passwd lock ", nullptr), (std::set<std::string>{"bob", "carol"}));
  EXPECT_EQ(complete("telnet-passwd lock ", "/nonexistent"), std::set<std::string>{});
}
