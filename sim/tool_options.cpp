#include "sim/tool_options.h"

#include <algorithm>
#include <iostream>

#include "sim/pty_server.h"

namespace tarvik::sim {

ToolOption FlagOption(std::string name, bool& flag) {
  return {std::move(name), false, [&flag](const std::string&) -> std::optional<std::string> {
            flag = true;
            return std::nullopt;
          }};
}

ToolOption TextOption(std::string name, std::string& text) {
  return {std::move(name), true, [&text](const std::string& v) -> std::optional<std::string> {
            text = v;
            return std::nullopt;
          }};
}

std::optional<int> ParseToolOptions(int argc, char** argv, const std::string& tool,
                                    const char* usage, int& card,
                                    const std::vector<ToolOption>& options) {
  const ToolOption cardOption{"--card", true,
                              [&card](const std::string& v) -> std::optional<std::string> {
                                card = ParseCardType(v);
                                if (card < 0) return "unknown card type: " + v;
                                return std::nullopt;
                              }};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      std::cout << usage;
      return 0;
    }
    const auto own = std::find_if(options.begin(), options.end(),
                                  [&](const ToolOption& o) { return o.name == a; });
    const ToolOption* option = a == cardOption.name   ? &cardOption
                               : own != options.end() ? &*own
                                                      : nullptr;
    if (!option || (option->takesValue && i + 1 >= argc)) {
      std::cerr << tool << ": bad option: " << a << "\n" << usage;
      return 2;
    }
    if (auto refused = option->apply(option->takesValue ? argv[++i] : "")) {
      std::cerr << tool << ": " << *refused << "\n";
      return 2;
    }
  }
  return std::nullopt;
}

}  // namespace tarvik::sim
