// What the Windows build takes of sim/pty_server.h: the memory files that tarvik-cli's
// --sim-state reads (the pseudo-terminal itself is Linux's; Windows programs reach the
// Linux tarvik-sim through a COM port of wine).
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "files/system.h"
#include "sim/pty_server.h"

namespace tarvik::sim {

std::optional<std::vector<uint8_t>> ReadMemoryFile(const std::filesystem::path& path, size_t limit,
                                                   bool missingOk, bool cutToLimit) {
  const std::string name = Utf8Of(path);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) {
    if (missingOk) return std::nullopt;
    throw FileError{"cannot read " + name + ": " + std::strerror(ENOENT)};
  }
  std::string problem;
  uintmax_t size = 0;
  if (!std::filesystem::is_regular_file(status)) {
    problem = "not a regular file";
  } else if (size = std::filesystem::file_size(path, ec); ec) {
    problem = ec.message();
  } else if (!cutToLimit && size > limit) {
    problem = std::to_string(size) + " bytes, the memory holds " + std::to_string(limit);
  }
  if (!problem.empty()) throw FileError{"cannot use " + name + ": " + problem};
  std::vector<uint8_t> bytes(static_cast<size_t>(std::min<uintmax_t>(size, limit)));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError{"cannot read " + name + ": " + std::strerror(EACCES)};
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

}  // namespace tarvik::sim
