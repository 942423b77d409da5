// The test bench of the workflow tests: a session with the scripted front on the in-process
// virtual programmer, and a fresh folder for the files the workflows write.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ops/operations.h"
#include "ops/session.h"
#include "sim/sim_link.h"
#include "tests/support/scripted_front.h"

namespace tarvik::test {

inline std::string FreshFolder() {
  static int serial = 0;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tarvik-ops-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A byte pattern that differs from the erased state and from its neighbours.
inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

struct Bench {
  explicit Bench(int cardIndex) : link(cardIndex), dir(FreshFolder()) {
    session.choosePort("SIM");
    front.setCardSelection(cardIndex);
    session.cbxChipChange(cardIndex);
    if (std::getenv("TARVIK_SCRIPTED_LOADER")) link.box().faults().scriptedLoader = true;
    front.clearRecord();
  }
  ~Bench() { std::filesystem::remove_all(dir); }

  sim::Box& box() { return link.box(); }
  sim::Chip& chip() { return link.box().card()->chip; }
  sim::Eeprom24& eeprom() { return link.box().card()->eeprom; }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  Images& im() { return session.images(); }

  sim::SimLink link;
  ScriptedFront front;
  Session session{front, link};
  std::string dir;
};

}  // namespace tarvik::test
