// Helpers for the tests that run the programs as processes: a tool serving a pseudo-terminal
// (tarvik-sim, tarvik-openbox-sim) in a child process, a shell command's output and exit
// status, and files as bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::test {

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::string TextOf(const std::string& path);

// A tool on a pseudo-terminal of its own, started as `program args...`, its standard error
// going to `errFile` when one is named; the first line it prints is the terminal's path
// (empty when it printed none within five seconds). It is stopped at the end.
class PtyTool {
 public:
  PtyTool(const std::string& program, const std::vector<std::string>& args,
          const std::string& errFile = "");
  ~PtyTool() { stop(); }
  PtyTool(const PtyTool&) = delete;
  PtyTool& operator=(const PtyTool&) = delete;

  const std::string& path() const { return path_; }
  void signal(int sig) const;
  // SIGTERM, then wait(): its exit status.
  int stop();
  // Waits for it to end by itself; its exit status. One still running after five seconds
  // (hanging on a file, say) is killed and counts as -1, as does one a signal ended.
  int wait();

 private:
  pid_t pid_ = -1;
  int exit_ = -1;
  std::string path_;
};

struct CliRun {
  int status = -1;  // the exit status; -1 when the command did not exit
  std::string out, err;
};

// `command` run by the shell, its standard output read and its standard error written to a
// file of `dir`.
CliRun Shell(const std::string& command, const std::string& dir);

}  // namespace tarvik::test
