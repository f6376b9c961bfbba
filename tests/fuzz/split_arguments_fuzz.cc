// split_arguments against a model of its rules: arguments are cut at runs
// of blanks (space, tab); a pair of double quotes groups what lies between
// and is removed; a quote left open runs to the end of the text.
#include <stdint.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::vector<std::string> model(const std::string& text) {
  std::vector<std::string> args;
  std::string arg;
  bool in_arg = false;  // an argument has begun (an empty "" one too)
  bool quoted = false;
  for (char c : text) {
    if (!quoted && (c == ' ' || c == '\t')) {
      if (in_arg) args.push_back(arg);
      arg.clear();
      in_arg = false;
    } else if (c == '"') {
      quoted = !quoted;
      in_arg = true;
    } else {
      arg += c;
      in_arg = true;
    }
  }
  if (in_arg) args.push_back(arg);
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // the shell field is a terminated text
  std::vector<std::string> got = split_arguments(text.c_str());
  std::vector<std::string> want = model(text);
  FUZZ_CHECK(got.size() == want.size(), "%zu arguments from %s, expected %zu", got.size(),
             shown(text).c_str(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    FUZZ_CHECK(got[i] == want[i], "argument %zu of %s is %s, expected %s", i, shown(text).c_str(),
               shown(got[i]).c_str(), shown(want[i]).c_str());
  }
  return 0;
}
