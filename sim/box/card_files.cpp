#include "sim/box/card_files.h"

#include <algorithm>
#include <filesystem>
#include <span>
#include <vector>

#include "card/notifier.h"
#include "files/writers.h"
#include "sim/pty_server.h"

namespace tarvik::sim {

namespace {

// The writer's messages have no window here: the callers say which folder failed.
class Quiet : public Notifier {
 public:
  void message(const std::string&) override {}
  bool question(const std::string&, const std::string&) override { return false; }
};

bool Write(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  Quiet quiet;
  return WriteFileAtomically(path.string(), bytes.data(), bytes.size(), quiet);
}

void Bytes(std::span<uint8_t> dst, const std::vector<uint8_t>& src) {
  std::copy_n(src.begin(), std::min(src.size(), dst.size()), dst.begin());
}

void Words(std::span<uint16_t> dst, const std::vector<uint8_t>& src, uint16_t mask) {
  for (size_t i = 0; i + 1 < src.size() && i / 2 < dst.size(); i += 2) {
    dst[i / 2] = static_cast<uint16_t>((src[i] | src[i + 1] << 8) & mask);
  }
}

}  // namespace

std::vector<uint8_t> WordBytes(std::span<const uint16_t> words) {
  std::vector<uint8_t> out;
  for (uint16_t w : words) {
    out.push_back(static_cast<uint8_t>(w));
    out.push_back(static_cast<uint8_t>(w >> 8));
  }
  return out;
}

void LoadCardFiles(Card& card, const std::string& dir) {
  const std::filesystem::path d(dir);
  const auto read = [&](const char* name, size_t limit) {
    return ReadMemoryFile(d / name, limit, true);
  };
  // A PIC holds 14-bit words: the top two bits of a file's word are not in the chip.
  const uint16_t mask = card.chip.isPic() ? 0x3FFF : 0xFFFF;
  if (auto b = read("eeprom.bin", card.eeprom.cells().size())) Bytes(card.eeprom.cells(), *b);
  if (auto b = read("program.bin", card.chip.program().size() * 2)) {
    Words(card.chip.program(), *b, mask);
  }
  if (auto b = read("data.bin", card.chip.data().size())) Bytes(card.chip.data(), *b);
  if (card.chip.isPic()) {
    if (auto b = read("config.bin", card.chip.config().size() * 2)) {
      Words(card.chip.config(), *b, mask);
    }
  } else if (auto b = read("lockbits.bin", 1); b && !b->empty()) {
    card.chip.setLockBits((*b)[0]);
  }
}

bool SaveCardFiles(const Card& card, const std::string& dir) {
  const std::filesystem::path d(dir);
  std::error_code ec;
  std::filesystem::create_directories(d, ec);
  bool ok = Write(d / "eeprom.bin", card.eeprom.cells());
  ok = Write(d / "program.bin", WordBytes(card.chip.program())) && ok;
  ok = Write(d / "data.bin", card.chip.data()) && ok;
  if (card.chip.isPic()) {
    ok = Write(d / "config.bin", WordBytes(card.chip.config())) && ok;
  } else {
    ok = Write(d / "lockbits.bin", {card.chip.lockBits()}) && ok;
  }
  return ok;
}

}  // namespace tarvik::sim
