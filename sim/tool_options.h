// The command line of the pseudo-terminal tools (tarvik-sim, tarvik-openbox-sim): --help and
// --card INDEX|TEXT, which both have, and a table of each tool's own options.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvik::sim {

struct ToolOption {
  std::string name;  // as it is typed, "--link"
  bool takesValue;   // the next argument is its value
  // Takes the value ("" for an option without one). A refusal's text, which goes to standard
  // error after the tool's name; nothing when the value is accepted.
  std::function<std::optional<std::string>(const std::string& value)> apply;
};

// An option that sets `flag`; one whose value goes to `text`.
ToolOption FlagOption(std::string name, bool& flag);
ToolOption TextOption(std::string name, std::string& text);

// Reads the arguments in order. --help prints `usage` to standard output and ends the
// reading; --card sets `card`. An unknown option, or one whose value is missing, is refused
// with `usage` after the message; a card type or a value its option refuses, with the
// message alone. Nothing when the tool is to run, else its exit code: 0 after --help, 2 after
// a refusal.
std::optional<int> ParseToolOptions(int argc, char** argv, const std::string& tool,
                                    const char* usage, int& card,
                                    const std::vector<ToolOption>& options);

}  // namespace tarvik::sim
