// The command lines of the pseudo-terminal tools (tarvik-sim, tarvik-openbox-sim) as
// processes: --help, and what each refuses before it opens a terminal, with the message on
// standard error and the exit code a script sees. Each tool also refuses the other's own
// options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/pty_tools.h"
#include "tests/support/temp_dir.h"

namespace tarvik::test {
namespace {

const std::string kSim = TARVIK_BINARY_DIR "/sim/tool/tarvik-sim";
#ifdef TARVIK_OPENBOX_SIM
const std::string kOpenBox = TARVIK_OPENBOX_SIM;
#endif

enum Tools { kSimOnly = 1, kOpenBoxOnly = 2, kBoth = 3 };

std::string Quoted(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The tool run with `args`; one that starts its terminal after all is stopped after five
// seconds (status 124).
CliRun RunTool(const std::string& tool, const std::vector<std::string>& args,
               const std::string& dir) {
  std::string command = "timeout 5 " + Quoted(tool);
  for (const std::string& a : args) command += " " + Quoted(a);
  return Shell(command + " </dev/null", dir);
}

class ToolOptions : public TempDirTest {};

TEST_F(ToolOptions, HelpAndRefusalsOfBothTools) {
  struct Case {
    int tools;
    std::vector<std::string> args;
    int status;
    std::string message;  // after "<tool>: " on standard error; "" for none
    bool usage;           // the usage text: after the message on a refusal, else on stdout
  };
  const std::string noLatency = "the adapter latency is 0..255 ms: ";
  const std::vector<Case> cases = {
      {kBoth, {"--help"}, 0, "", true},
      {kBoth, {"--no-card", "--card", "12", "--help", "--bogus"}, 0, "", true},
      {kBoth, {"--help", "--card", "99"}, 0, "", true},
      {kBoth, {"--card", "99", "--help"}, 2, "unknown card type: 99", false},
      {kBoth, {"--card", "13"}, 2, "unknown card type: 13", false},
      {kBoth, {"--card", "-1"}, 2, "unknown card type: -1", false},
      {kBoth, {"--card", ""}, 2, "unknown card type: ", false},
      {kBoth, {"--card", "JUPITER"}, 2, "unknown card type: JUPITER", false},
      {kBoth, {"--card", "1", "--card", "13"}, 2, "unknown card type: 13", false},
      {kBoth, {"--card"}, 2, "bad option: --card", true},
      {kBoth, {"--card=1"}, 2, "bad option: --card=1", true},
      {kBoth, {"--eeprom"}, 2, "bad option: --eeprom", true},
      {kBoth, {"--no-card", "--link"}, 2, "bad option: --link", true},
      {kBoth, {"--no-card", "--bogus", "--card", "13"}, 2, "bad option: --bogus", true},
      {kBoth, {"--no-card=1"}, 2, "bad option: --no-card=1", true},
      {kBoth, {"-h"}, 2, "bad option: -h", true},
      {kBoth, {""}, 2, "bad option: ", true},
      {kSimOnly, {"--program"}, 2, "bad option: --program", true},
      {kSimOnly, {"--data"}, 2, "bad option: --data", true},
      {kSimOnly, {"--state-dir"}, 2, "bad option: --state-dir", true},
      {kSimOnly, {"--wire-time", "--adapter-latency"}, 2, "bad option: --adapter-latency", true},
      {kSimOnly, {"--adapter-latency", "256"}, 2, noLatency + "256", false},
      {kSimOnly, {"--adapter-latency", "-1"}, 2, noLatency + "-1", false},
      {kSimOnly, {"--adapter-latency", "16ms"}, 2, noLatency + "16ms", false},
      {kSimOnly, {"--adapter-latency", "0x10"}, 2, noLatency + "0x10", false},
      {kSimOnly, {"--adapter-latency", ""}, 2, noLatency, false},
      {kSimOnly, {"--hex", "box.hex"}, 2, "bad option: --hex", true},
      {kSimOnly, {"--pin-level", "--trace"}, 2, "bad option: --trace", true},
      {kSimOnly, {"--scripted-loader", "--real-time"}, 2, "bad option: --real-time", true},
      {kOpenBoxOnly, {"--hex"}, 2, "bad option: --hex", true},
      {kOpenBoxOnly,
       {"--trace", "--real-time", "--program", "p"},
       2,
       "bad option: --program",
       true},
      {kOpenBoxOnly, {"--data", "d"}, 2, "bad option: --data", true},
      {kOpenBoxOnly, {"--state-dir", "s"}, 2, "bad option: --state-dir", true},
      {kOpenBoxOnly, {"--adapter-latency", "16"}, 2, "bad option: --adapter-latency", true},
      {kOpenBoxOnly, {"--wire-time"}, 2, "bad option: --wire-time", true},
      {kOpenBoxOnly, {"--pin-level"}, 2, "bad option: --pin-level", true},
      {kOpenBoxOnly, {"--scripted-loader"}, 2, "bad option: --scripted-loader", true},
  };
  std::vector<std::pair<int, std::string>> tools = {{kSimOnly, kSim}};
#ifdef TARVIK_OPENBOX_SIM
  tools.push_back({kOpenBoxOnly, kOpenBox});
#endif
  for (const auto& [which, tool] : tools) {
    const std::string name = tool.substr(tool.rfind('/') + 1);
    SCOPED_TRACE(name);
    const CliRun help = RunTool(tool, {"--help"}, dir_.string());
    const std::string usage = help.out;
    ASSERT_EQ(usage.rfind("Usage: " + name + " [options]\n", 0), 0u) << usage;
    ASSERT_EQ(usage.back(), '\n');
    for (const Case& c : cases) {
      if (!(c.tools & which)) continue;
      std::string shown;
      for (const std::string& a : c.args) shown += " [" + a + "]";
      SCOPED_TRACE(shown);
      const CliRun r = RunTool(tool, c.args, dir_.string());
      EXPECT_EQ(r.status, c.status);
      const std::string err = c.message.empty() ? "" : name + ": " + c.message + "\n";
      if (c.status == 0) {
        EXPECT_EQ(r.out, c.usage ? usage : "");
        EXPECT_EQ(r.err, err);
      } else {
        EXPECT_EQ(r.out, "");  // no terminal's path
        EXPECT_EQ(r.err, err + (c.usage ? usage : ""));
      }
    }
  }
}

}  // namespace
}  // namespace tarvik::test
