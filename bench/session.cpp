// Whole workflows end to end, and what the host adds to them.
//
// The box answers one exchange at a time, so no workflow can be faster than the wire time of
// its bytes plus the chips' programming times and the card's own time (the floor). Per
// workflow:
//
//  BM_Wire/…     tarvik-sim --wire-time as a child process on a pseudo-terminal, the real
//                SerialPort, the whole workflow through tarvik::Session, in real time.
//                Counters: the floor as the box model honours it (the same workflow run
//                in-process on SimLink with wire time, in virtual time), the independent
//                floor of bench/floor_box.h for the same exchanges, the plain wire time of
//                the bytes (bytes × 86.8 µs); the same session against the independent
//                floor-paced box as a process of its own (floorbox_ms); a bare loop
//                (tcflush + write, poll + read) replaying the very same exchanges on a fresh
//                simulator, and the same through SerialPort alone (port_ms). x_floor is
//                measured over floor, x_floorbox measured over the floor-paced box, x_bare
//                measured over bare loop: all should be close to 1. The longest workflows
//                leave out the bare and port loops.
//  BM_Adapter/…/MS the workflow on SimLink behind the USB adapter model with a latency timer
//                of MS ms (0: none), in virtual time: what the adapter costs.
//  BM_WireAdapter/…/MS the same through tarvik-sim --adapter-latency MS as a process.
//  BM_InProcess/… the same workflow on SimLink (virtual time): host and simulated box.
//  BM_Host/…     the same workflow against a recording of the box's answers: the host's own
//                cost per byte, heap allocations per byte and inside the transfer loops,
//                progress calls and repaints.
//  BM_ShowDump   the dump rows of an 8 KB image, the host's one piece of work per byte after
//                a transfer.
//
// TARVIK_SIM names the simulator (default: sim/tool/tarvik-sim in this build tree).
// docs/performance.md has the figures (scripts/bench.sh --tables prints its tables).
//
// The system calls made on the port are counted by interposing write, read, poll and tcflush
// in this program (each passes straight on to the C library).
#include "ops/session.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "assets/loaders.h"
#include "bench/allocation_count.h"
#include "bench/floor_box.h"
#include "bench/limit.h"
#include "card/catalogue.h"
#include "link/bytelink.h"
#include "link/serial_posix.h"
#include "ops/front.h"
#include "sim/box/card_files.h"
#include "sim/sim_link.h"
#ifdef TARVIK_BOX_HEX
#include "sim/openbox/open_box_link.h"
#endif

// ---- System calls on the port, counted -------------------------------------------------
//
// These definitions carry the C library's symbol names (through asm labels, so that they do
// not clash with the declarations in the system headers) and therefore take every call in
// this program, the serial code included. Only calls on the watched descriptor are counted.

namespace {

std::atomic<int> gWatchedFd{-1};

struct SyscallCounts {
  std::atomic<uint64_t> writes{0}, reads{0}, polls{0}, flushes{0};
  uint64_t total() const { return writes + reads + polls + flushes; }
  void reset() { writes = reads = polls = flushes = 0; }
};
SyscallCounts gSys;

template <typename Fn>
Fn RealFunction(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t CountedWrite(int fd, const void* buf, size_t n) __asm__("write");
extern "C" ssize_t CountedRead(int fd, void* buf, size_t n) __asm__("read");
extern "C" int CountedPoll(pollfd* fds, nfds_t n, int timeout) __asm__("poll");
extern "C" int CountedTcflush(int fd, int queue) __asm__("tcflush");

extern "C" ssize_t CountedWrite(int fd, const void* buf, size_t n) {
  static const auto real = RealFunction<ssize_t (*)(int, const void*, size_t)>("write");
  if (fd == gWatchedFd.load(std::memory_order_relaxed)) ++gSys.writes;
  return real(fd, buf, n);
}
extern "C" ssize_t CountedRead(int fd, void* buf, size_t n) {
  static const auto real = RealFunction<ssize_t (*)(int, void*, size_t)>("read");
  if (fd == gWatchedFd.load(std::memory_order_relaxed)) ++gSys.reads;
  return real(fd, buf, n);
}
extern "C" int CountedPoll(pollfd* fds, nfds_t n, int timeout) {
  static const auto real = RealFunction<int (*)(pollfd*, nfds_t, int)>("poll");
  if (n > 0 && fds[0].fd == gWatchedFd.load(std::memory_order_relaxed)) ++gSys.polls;
  return real(fds, n, timeout);
}
extern "C" int CountedTcflush(int fd, int queue) {
  static const auto real = RealFunction<int (*)(int, int)>("tcflush");
  if (fd == gWatchedFd.load(std::memory_order_relaxed)) ++gSys.flushes;
  return real(fd, queue);
}

namespace tarvik {
namespace {

// One byte on the link at 115200 baud 8N1, in nanoseconds (the floor's unit).
constexpr double kWireByteNs = 1e10 / 115200.0;

// ---- A silent front -----------------------------------------------------------------------
//
// Answers every question with OK and every save dialog with a file in its own folder. Counts
// progress calls, repaints and messages, and the heap allocations made between two progress
// calls with no other front call in between, which is the inside of a transfer loop.
class SilentFront : public Front {
 public:
  explicit SilentFront(std::string dir) : dir_(std::move(dir)) {}

  uint64_t progressCalls = 0;
  uint64_t repaints = 0;
  uint64_t messages = 0;
  // Inside the transfer loops: allocations, host time and link bytes.
  uint64_t loopAllocations = 0;
  double loopNs = 0;
  uint64_t loopBytes = 0;
  std::string lastMessage;

  // The link's running byte count, read at each progress call.
  void watchBytes(const uint64_t* bytes) { bytes_ = bytes; }

  // While set, each status change that adds text (a workflow's next step) is kept with the
  // time the clock gives.
  std::function<uint64_t()> clock;
  struct StepMark {
    std::string name;
    uint64_t at;
  };
  std::vector<StepMark> steps;

  void message(const std::string& text) override {
    other();
    ++messages;
    lastMessage = text;
  }
  bool question(const std::string&, const std::string&) override {
    other();
    return true;
  }
  std::string status() const override { return status_; }
  void setStatus(const std::string& text) override {
    other();
    if (clock) {
      const bool appended = text.size() > status_.size() && text.rfind(status_, 0) == 0;
      const std::string added = appended ? text.substr(status_.size()) : text;
      if (!added.empty()) steps.push_back({added, clock()});
    }
    status_ = text;
  }
  void setProgress(int) override {
    ++progressCalls;
    const uint64_t allocations = gAllocations.load(std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    const uint64_t bytes = bytes_ ? *bytes_ : 0;
    if (inLoop_) {
      loopAllocations += allocations - atProgress_.allocations;
      loopNs += std::chrono::duration<double, std::nano>(now - atProgress_.time).count();
      loopBytes += bytes - atProgress_.bytes;
    }
    atProgress_ = {allocations, now, bytes};
    inLoop_ = true;
  }
  void repaint() override {
    other();
    ++repaints;
  }
  std::string text(Label label) const override { return labels_[static_cast<size_t>(label)]; }
  void setText(Label label, const std::string& text) override {
    other();
    labels_[static_cast<size_t>(label)] = text;
  }
  std::string hint(Label) const override { return {}; }
  void setHint(Label, const std::string&) override { other(); }
  std::string configText() const override { return "3FFF"; }
  void setConfigText(const std::string&) override { other(); }
  std::optional<std::string> openFile(const FileDialogSpec&) override {
    other();
    return std::nullopt;
  }
  std::optional<std::string> saveFile(const FileDialogSpec& spec) override {
    other();
    const bool bin = spec.filter.find("bin") != std::string::npos;
    return dir_ + "/out" + std::to_string(saves_++ % 4) + (bin ? ".bin" : ".hex");
  }
  void setTitle(const std::string&) override { other(); }
  void setPage(int) override { other(); }
  void setCardSelection(int) override { other(); }
  void setCardHint(const std::string&) override { other(); }
  void setFavourites(const std::vector<std::string>&) override { other(); }
  void minimize() override { other(); }
  void restore() override { other(); }
  void setDumpTabs(const std::vector<std::string>&) override { other(); }
  void setDumpRows(int, const std::vector<DumpRow>&) override { other(); }
  void selectDumpPage(int) override { other(); }
  void showDump() override { other(); }

  void clearCounts() {
    progressCalls = repaints = messages = loopAllocations = loopBytes = 0;
    loopNs = 0;
    inLoop_ = false;
  }

 private:
  void other() { inLoop_ = false; }

  std::string dir_;
  std::string status_;
  std::array<std::string, kLabelCount> labels_;
  int saves_ = 0;
  bool inLoop_ = false;
  struct Mark {
    uint64_t allocations = 0;
    std::chrono::steady_clock::time_point time;
    uint64_t bytes = 0;
  } atProgress_;
  const uint64_t* bytes_ = nullptr;
};

// ---- Links: counting, recording, replaying -------------------------------------------------

// One step of a workflow on the link: a byte sent, or a receive and what it gave.
struct Step {
  bool send;
  bool ok;  // receive: a byte came
  uint8_t b;
  friend bool operator==(const Step&, const Step&) = default;
};

// Passes everything on to the link beneath, counting the bytes, and records the steps while
// asked to (into room reserved beforehand, so recording allocates nothing per byte).
class CountingLink : public ByteLink {
 public:
  explicit CountingLink(ByteLink& inner) : inner_(inner) { trace_.reserve(1 << 18); }

  // While set, each recorded step also takes the time it gives (virtual time of an
  // in-process box).
  const sim::SimLink* clock = nullptr;
  const std::vector<uint64_t>& times() const { return times_; }

  uint64_t sent = 0, received = 0, missed = 0;  // while recording
  uint64_t all = 0;                             // every byte sent or received
  uint64_t bytes() const { return sent + received; }
  const std::vector<Step>& trace() const { return trace_; }
  void start() {
    sent = received = missed = 0;
    trace_.clear();
    times_.clear();
    recording_ = true;
  }
  void stop() { recording_ = false; }

  OpenResult open(const std::string& name) override { return inner_.open(name); }
  void close() override { inner_.close(); }
  bool isOpen() const override { return inner_.isOpen(); }
  void send(uint8_t b) override {
    inner_.send(b);
    ++all;
    if (!recording_) return;
    ++sent;
    trace_.push_back({true, true, b});
    if (clock) times_.push_back(clock->nowNs());
  }
  void sendAhead(const uint8_t* bytes, size_t n) override {
    inner_.sendAhead(bytes, n);
    all += n;
    if (!recording_) return;
    sent += n;
    for (size_t i = 0; i < n; ++i) {
      trace_.push_back({true, true, bytes[i]});
      if (clock) times_.push_back(clock->nowNs());
    }
  }
  bool receive(uint8_t& b) override {
    const bool ok = inner_.receive(b);
    if (ok) ++all;
    if (!recording_) return ok;
    if (ok) {
      ++received;
    } else {
      ++missed;
    }
    trace_.push_back({false, ok, ok ? b : uint8_t{0}});
    if (clock) times_.push_back(clock->nowNs());
    return ok;
  }

 private:
  ByteLink& inner_;
  std::vector<Step> trace_;
  std::vector<uint64_t> times_;
  bool recording_ = false;
};

// Plays back a recorded workflow: every receive gives what the box answered then; a byte sent
// out of turn is counted as a mismatch.
class ReplayLink : public ByteLink {
 public:
  explicit ReplayLink(const std::vector<Step>& trace) : trace_(trace) {}
  uint64_t mismatches = 0;
  void rewind() { next_ = 0; }
  bool atEnd() const { return next_ == trace_.size(); }

  OpenResult open(const std::string&) override {
    open_ = true;
    return OpenResult::Ok;
  }
  void close() override { open_ = false; }
  bool isOpen() const override { return open_; }
  void send(uint8_t b) override {
    if (next_ < trace_.size() && trace_[next_].send && trace_[next_].b == b) {
      ++next_;
    } else {
      ++mismatches;
    }
  }
  bool receive(uint8_t& b) override {
    if (next_ >= trace_.size() || trace_[next_].send) {
      ++mismatches;
      return false;
    }
    const Step& s = trace_[next_++];
    b = s.b;
    return s.ok;
  }

 private:
  const std::vector<Step>& trace_;
  size_t next_ = 0;
  bool open_ = false;
};

// ---- The workflows -------------------------------------------------------------------------

struct Workflow {
  const char* name;
  int cardIndex;
  bool (Session::*run)();
  void (*prepare)(Session&, Front&);  // images the workflow writes; may be null
  int wireIterations;
  bool longRun = false;  // BM_Wire leaves out the bare and port loops
  // What the card holds when it goes in (null: a fresh card, chip erased, EEPROM all 0xFF).
  void (*fill)(sim::Card&) = nullptr;
  // A whole-card workflow: on the open box also behind the adapter, with its limit.
  bool wholeCard = false;
  // The exchanges' digest one at a time on the virtual programmer's box (Digest()), as this
  // program's code made them before the fast card protocol was begun (main b5e1776), and
  // since the workflows that keep the firmware read what they destroy twice (284e622: the
  // same but for that second read); 0: none kept.
  uint32_t digestBefore = 0;
  uint32_t digestSecondRead = 0;
};

// Patterns unlike the erased state, for the workflows that write.
std::vector<uint8_t> Pattern(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
  return v;
}
void FillAvrDm(Session& s, Front&) {
  s.images().msAVR_DM.assign(Pattern(s.fields().AvrDmBytes, 3));
}
void FillAvrEe(Session& s, Front&) {
  s.images().msAVR_EE.assign(Pattern(s.fields().EeBytes, 5));
}

// ---- Cards as users have them ---------------------------------------------------------------
//
// Firmware filling seven eighths of the chip's program memory, the rest erased; data in
// three quarters of a PIC's data memory and half an AVR's internal EEPROM; every card EEPROM
// cell holding data. The bytes are a fixed pseudo-random sequence, so every run moves the
// same ones.
class Noise {
 public:
  explicit Noise(uint32_t seed) : x_(seed * 2654435761u + 1) {}
  uint8_t byte() { return static_cast<uint8_t>(next() >> 13); }
  uint16_t picWord() { return static_cast<uint16_t>(next() >> 7) & 0x3FFF; }

 private:
  uint32_t next() {  // xorshift32
    x_ ^= x_ << 13;
    x_ ^= x_ >> 17;
    x_ ^= x_ << 5;
    return x_;
  }
  uint32_t x_;
};

struct UserImages {
  std::vector<uint16_t> program;  // PIC words, or AVR flash words (low byte first)
  std::vector<uint8_t> data;      // PIC data memory or AVR internal EEPROM
  std::array<uint16_t, sim::kPicConfigWords> config{};
  std::vector<uint8_t> eeprom;
};

// The configuration word of the user's firmware: XT oscillator, power-up timer on, watchdog
// off, nothing protected (the 16F87x also with low-voltage programming off).
uint16_t UserConfigWord(int cardIndex) {
  return cardIndex <= 1 ? 0x3FF1 : 0x3F71;
}

UserImages UserImagesOf(int cardIndex, uint32_t seed) {
  const auto card = sim::MakeCard(cardIndex);
  const sim::Chip& chip = card->chip;
  Noise noise(seed);
  UserImages u;
  const size_t words = chip.program().size() * 7 / 8;
  for (size_t i = 0; i < words; ++i) {
    if (chip.isPic()) {
      u.program.push_back(noise.picWord());
      continue;
    }
    const uint8_t low = noise.byte();
    u.program.push_back(static_cast<uint16_t>(low | noise.byte() << 8));
  }
  const size_t cells = chip.data().size() * (chip.isPic() ? 3 : 2) / 4;
  for (size_t i = 0; i < cells; ++i) u.data.push_back(noise.byte());
  u.config.fill(sim::kPicErased);
  for (int i = 0; i < 4; ++i) u.config[static_cast<size_t>(i)] = static_cast<uint16_t>(0x10 + i);
  u.config[sim::kPicConfigWordIndex] = UserConfigWord(cardIndex);
  for (size_t i = 0; i < card->eeprom.size(); ++i) u.eeprom.push_back(noise.byte());
  return u;
}

// The card a user brings: their firmware and data in the chip, their data in the EEPROM.
void UserCard(sim::Card& card) {
  const UserImages u = UserImagesOf(card.index, 11);
  std::copy(u.program.begin(), u.program.end(), card.chip.program().begin());
  std::copy(u.data.begin(), u.data.end(), card.chip.data().begin());
  if (card.chip.isPic()) {
    for (size_t i = 0; i < u.config.size(); ++i) {
      if (i != sim::kPicDeviceIdIndex) card.chip.config()[i] = u.config[i];
    }
  }
  card.eeprom.cells() = u.eeprom;
}
// The same card with its chip erased (a card whose firmware is yet to come).
void BlankChipCard(sim::Card& card) {
  card.eeprom.cells() = UserImagesOf(card.index, 11).eeprom;
}

// The files a user writes to a card: the same kind of images (other bytes), each named, as
// a loaded file names them. A file holds what its firmware fills, so the program image is
// seven eighths of the chip.
void UserFiles(Session& s, Front& f) {
  const UserImages u = UserImagesOf(s.cardIndex(), 23);
  Images& im = s.images();
  if (FamilyOf(s.cardIndex()) == Family::Pic) {
    MemImage pm, dm, cf;
    for (uint16_t w : u.program) pm.appendWord(w);
    for (uint8_t b : u.data) {
      dm.appendByte(b);
      dm.appendByte(0);
    }
    for (uint16_t w : u.config) cf.appendWord(w);
    im.msPIC_PM.assign(pm);
    im.msPIC_DM.assign(dm);
    im.msPIC_CF.assign(cf);
    im.msPIC_EE.assign(u.eeprom);
    f.setText(Label::PicFileName, "card.hex");
    f.setText(Label::EEFileName, "card-ee.bin");
    return;
  }
  MemImage pm;
  for (uint16_t w : u.program) pm.appendWord(w);
  im.msAVR_PM.assign(pm);
  im.msAVR_DM.assign(u.data);
  im.msAVR_EE.assign(u.eeprom);
  f.setText(Label::AvrPmFile, "card-flash.bin");
  f.setText(Label::AvrDmFile, "card-eeprom.bin");
  f.setText(Label::AvrEeFile, "card-ext.bin");
}

const Workflow kWorkflows[] = {
    // 4096 flash words, 't' and two answer bytes each.
    {"AvrFlashRead/FUNCARD_24C64", 10, &Session::btAVR_RD_PMClick, nullptr, 3, false, nullptr,
     false, 0x994e6131, 0x994e6131},
    // 1024 program words, 64 data cells, the configuration words.
    {"PicRead/GOLDWAFER2_PIC16F84", 1, &Session::btReadPicClick, nullptr, 6, false, nullptr, false,
     0x0d6a7484, 0x0d6a7484},
    // 512 internal EEPROM cells written (4 ms each) and verified.
    {"AvrIntEepromWrite/FUNCARD_24C64", 10, &Session::btAVR_WR_DMClick, FillAvrDm, 1, false,
     nullptr, false, 0x258fa318, 0x258fa318},
    // The loader in, the 8192 bytes of the 24C64 through it, the program words back.
    {"PicCardEepromRead/GOLDWAFER2_24C64", 1, &Session::btReadPIC_EEClick, nullptr, 1, false,
     nullptr, false, 0xf6f39453, 0xb993655e},
    // The loader in, 8192 bytes written through it (each asked for with '2') and read back.
    {"AvrCardEepromWrite/FUNCARD_24C64", 10, &Session::btAVR_WR_EEClick, FillAvrEe, 1, true,
     nullptr, false, 0xe364c283, 0xcfb4b6bb},
    // The whole cards, as users have them: chip, loader, EEPROM, chip again.
    {"PicCardRead/PICCARD2_PIC16F877_24C64", 7, &Session::btPicReadCardClick, nullptr, 1, true,
     UserCard, true, 0x09b30577, 0xb09d434f},
    {"PicCardWrite/PICCARD2_PIC16F877_24C64", 7, &Session::btPicWriteCardClick, UserFiles, 1,
     true, UserCard, true, 0x85f64eb5, 0x85f64eb5},
    {"PicCardRead/PICCARD1_PIC16F84_24C16", 0, &Session::btPicReadCardClick, nullptr, 1, true,
     UserCard, true, 0x001956e4, 0x2847c879},
    {"AvrCardRead/FUNCARD_24C256_blank_chip", 12, &Session::btAVR_RD_CARDClick, nullptr, 1, true,
     BlankChipCard, true, 0x4d8ca7cb, 0xcd8371e3},
    {"AvrCardRead/FUNCARD_24C256", 12, &Session::btAVR_RD_CARDClick, nullptr, 1, true, UserCard,
     true, 0x6be50a37, 0xe523ea17},
    {"AvrCardWrite/FUNCARD_24C256", 12, &Session::btAVR_WR_CARDClick, UserFiles, 1, true,
     UserCard, true, 0x3e3e49b3, 0x3e3e49b3},
};

// The card the workflow meets.
std::unique_ptr<sim::Card> CardOf(const Workflow& w) {
  auto card = sim::MakeCard(w.cardIndex);
  if (w.fill) w.fill(*card);
  return card;
}

// What a whole-card workflow must leave in the card: a read, the card as it came; a write,
// the files' images. Empty when it did, else what differs.
std::string CardCheck(const Workflow& w, const sim::Card& after) {
  if (!w.wholeCard) return {};
  const bool write = w.run == &Session::btPicWriteCardClick || w.run == &Session::btAVR_WR_CARDClick;
  const auto before = CardOf(w);
  if (!write) {
    const bool same = after.chip.program() == before->chip.program() &&
                      after.chip.data() == before->chip.data() &&
                      (!after.chip.isPic() || after.chip.config() == before->chip.config()) &&
                      after.eeprom.cells() == before->eeprom.cells();
    return same ? std::string() : "the read did not leave the card as it was";
  }
  const UserImages u = UserImagesOf(w.cardIndex, 23);
  const bool same =
      std::equal(u.program.begin(), u.program.end(), after.chip.program().begin()) &&
      std::equal(u.data.begin(), u.data.end(), after.chip.data().begin()) &&
      after.chip.config()[sim::kPicConfigWordIndex] ==
          (after.chip.isPic() ? u.config[sim::kPicConfigWordIndex]
                              : after.chip.config()[sim::kPicConfigWordIndex]) &&
      after.eeprom.cells() == u.eeprom;
  return same ? std::string() : "the card does not hold the files written";
}

// The exchanges of a recorded run folded into 32 bits (FNV-1a over each step's direction,
// outcome and byte): equal digests, equal exchanges byte for byte.
template <typename Steps>
uint32_t Digest(const Steps& steps) {
  uint32_t h = 2166136261u;
  for (const auto& s : steps) {
    for (uint8_t v : {uint8_t(s.send), uint8_t(s.ok), s.b}) {
      h ^= v;
      h *= 16777619u;
    }
  }
  return h;
}

std::string FreshFolder(const char* what) {
  static int serial = 0;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tarvik-bench-" + std::string(what) + "-" + std::to_string(::getpid()) + "-" +
                    std::to_string(++serial));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// A session on `link` set up for the workflow: port chosen (the board check), card type chosen.
struct Bench {
  Bench(ByteLink& inner, const Workflow& w, const std::string& port, const char* what)
      : dir(FreshFolder(what)), front(dir), link(inner), session(front, link) {
    // Rescue files in the bench's own folder, removed with it: never in the user's state.
    session.setRescueFolder(dir + "/rescue");
    front.watchBytes(&link.all);
    session.setCardCheck(true, false);
    link.start();  // the board check, for a box that replays the recording
    session.choosePort(port);
    link.stop();
    setup = link.trace();
    front.setCardSelection(w.cardIndex);
    session.cbxChipChange(w.cardIndex);
    if (w.prepare) w.prepare(session, front);
    front.clearCounts();
  }
  ~Bench() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Runs the workflow once with the link recording; false with the reason when it failed.
  bool run(const Workflow& w, std::string& why) {
    link.start();
    const bool ok = (session.*w.run)();
    link.stop();
    if (!ok) why = "the workflow stopped: " + front.lastMessage;
    return ok;
  }

  std::string dir;
  SilentFront front;
  CountingLink link;
  Session session;
  std::vector<Step> setup;
};

// The floor in virtual time: the workflow on the in-process box with wire time, where the
// host costs nothing. Also gives the exchanges the workflow makes.
struct Floor {
  bool ok = false;
  std::string why;
  double ns = 0;
  double independentNs = 0;  // bench/floor_box.h on the same exchanges
  // The open box's floor: the same with the open box's programming times (OpenBoxTimes).
  double openBoxNs = 0;
  std::vector<Step> trace;
  std::vector<bench::TimedStep> timed;  // the board check and the workflow, with times
  uint64_t bytes = 0;
  uint32_t digest = 0;  // Digest(trace)
};

// The open box's programming times. PIC, by the chip family of the card type
// (docs/card-io.md, "PIC cycle times"): PIC16F84(A) 10 ms a word and three erase cycles of
// 10 ms, PIC16F62x 8 ms a word and three of 10 ms, PIC16F87x 8 ms a word and two of 8 ms.
// AVR: the flash a byte at a time, each byte polled until the chip has it, which the
// simulated worst-case part makes its documented maximum, t_WD_FLASH and t_WD_EEPROM 9 ms
// (docs/virtual-programmer.md, the figures' table); 'z' the chip erase, a RESET pulse and
// the enable again, 20 + 20 ms (docs/card-io.md, "AVR waits").
bench::BoxTimes OpenBoxTimes(int cardIndex) {
  bench::BoxTimes t;
  t.flashByBytes = true;
  t.avrFlashNs = t.avrEepromNs = 9000000;
  t.avrEraseNs = 40000000;
  if (FamilyOf(cardIndex) != Family::Pic) return t;
  t.picWordNs = cardIndex <= 1 ? 10000000 : 8000000;
  t.picEraseNs = cardIndex <= 3 ? 10000000 : 8000000;
  t.picEraseCycles = cardIndex <= 3 ? 3 : 2;
  return t;
}

const Floor& FloorOf(const Workflow& w) {
  static std::vector<std::optional<Floor>> cache(std::size(kWorkflows));
  const size_t i = static_cast<size_t>(&w - kWorkflows);
  if (cache[i]) return *cache[i];
  sim::SimLink sim;
  sim.box().insertCard(CardOf(w));
  sim.box().setWireTime(true);
  Bench b(sim, w, "SIM", "floor");
  Floor f;
  b.link.clock = &sim;
  const uint64_t t0 = sim.nowNs();
  f.ok = b.run(w, f.why);
  f.ns = static_cast<double>(sim.nowNs() - t0);
  if (f.ok) f.why = CardCheck(w, *sim.box().card());
  f.ok = f.ok && f.why.empty();
  f.trace = b.link.trace();
  f.bytes = b.link.bytes();
  f.digest = Digest(f.trace);
  for (const Step& s : b.setup) f.timed.push_back({s.send, s.ok, s.b, 0});
  for (size_t k = 0; k < f.trace.size(); ++k) {
    const Step& s = f.trace[k];
    f.timed.push_back({s.send, s.ok, s.b, b.link.times()[k]});
  }
  if (f.ok) {
    std::vector<bench::TimedStep> run(f.timed.begin() + static_cast<ptrdiff_t>(b.setup.size()),
                                      f.timed.end());
    f.independentNs = bench::IndependentFloorNs(run);
    f.openBoxNs = bench::IndependentFloorNs(run, OpenBoxTimes(w.cardIndex));
  }
  cache[i] = std::move(f);
  return *cache[i];
}

// ---- The limit of a whole-card workflow -----------------------------------------------------
namespace limit = bench::limit;
//
// bench/limit.h's ledger for the workflow's own work: the card's sizes, the loader the host
// writes, what the card holds (a read writes it back) or what the files hold (a write).

const limit::Pic& PicOfCard(int cardIndex) {
  if (cardIndex <= 1) return limit::kPic16F84;
  if (cardIndex <= 3) return limit::kPic16F62x;
  return limit::kPic16F87x;
}

std::vector<uint16_t> Words(const MemImage& image) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i + 1 < image.size(); i += 2)
    out.push_back(static_cast<uint16_t>(image[i] | image[i + 1] << 8));
  return out;
}

std::optional<limit::Ledger> LimitOf(const Workflow& w) {
  if (!w.wholeCard) return std::nullopt;
  const auto card = CardOf(w);
  sim::SimLink sim(w.cardIndex);
  Bench b(sim, w, "SIM", "limit");
  const CardFields& f = b.session.fields();
  const Images& im = b.session.images();
  const int eeType = f.EeType;
  const std::string name = w.name;
  const uint32_t eeBytes = f.EeBytes;
  if (w.run == &Session::btPicReadCardClick) {
    const auto loader = LoaderWords(PicLoaderSlotFor(eeType));
    return limit::PicCardRead(PicOfCard(w.cardIndex), f.PicPmWords, f.PicDmBytes,
                              static_cast<uint32_t>(loader.size()), eeBytes, name);
  }
  if (w.run == &Session::btPicWriteCardClick) {
    const auto loader = LoaderWords(PicLoaderSlotFor(eeType));
    std::vector<uint16_t> cells;
    for (uint16_t v : Words(im.msPIC_DM)) cells.push_back(v & 0xFF);
    const auto cf = Words(im.msPIC_CF);
    uint32_t cfProgrammed = 0;
    for (size_t i = 0; i < cf.size(); ++i) {
      const bool programmable = i < 4 || i == static_cast<size_t>(sim::kPicConfigWordIndex);
      if (programmable && cf[i] != sim::kPicErased) ++cfProgrammed;
    }
    const uint32_t page = EeWritePage(eeType);
    const uint32_t ee = static_cast<uint32_t>((im.msPIC_EE.size() + page - 1) / page * page);
    return limit::PicCardWrite(PicOfCard(w.cardIndex), limit::PicProgrammed(Words(im.msPIC_PM)),
                               limit::PicProgrammed(cells, 0xFF), cfProgrammed,
                               static_cast<uint32_t>(loader.size()), ee, page, name);
  }
  const auto loader = LoaderImage(AvrLoaderSlotFor(eeType));
  const std::vector<uint8_t> loaderBytes(loader.begin(), loader.end());
  if (w.run == &Session::btAVR_RD_CARDClick) {
    return limit::AvrCardRead({f.AvrPmSize, f.AvrDmBytes, loaderBytes, eeBytes,
                               sim::WordBytes(card->chip.program()), card->chip.data()},
                              name);
  }
  if (w.run == &Session::btAVR_WR_CARDClick) {
    const uint32_t page = EeWritePage(eeType);
    const uint32_t ee = static_cast<uint32_t>((im.msAVR_EE.size() + page - 1) / page * page);
    return limit::AvrCardWrite({loaderBytes, ee, page, im.msAVR_PM.bytes(), im.msAVR_DM.bytes()},
                               name);
  }
  return std::nullopt;
}

// The same limits on full images (every program word, flash byte and data cell programmed,
// none of a value that polling cannot see), the kind of images an earlier estimate of them
// took: one line each.
std::string FullImageLimits() {
  const auto eeTypeOf = [](int cardIndex) {
    CardFields f;
    ApplyCardType(f, cardIndex);
    return f.EeType;
  };
  const auto picLoaderWords = [&](int cardIndex) {
    return static_cast<uint32_t>(LoaderWords(PicLoaderSlotFor(eeTypeOf(cardIndex))).size());
  };
  const auto avrLoader = LoaderImage(AvrLoaderSlotFor(eeTypeOf(12)));
  const std::vector<uint8_t> loader(avrLoader.begin(), avrLoader.end());
  const std::vector<uint8_t> flash(8192, 0x12), dm(512, 0x12), blankFlash(8192, 0xFF),
      blankDm(512, 0xFF);
  const uint32_t loaderWords = picLoaderWords(7);
  const limit::Ledger ledgers[] = {
      limit::PicCardRead(limit::kPic16F87x, 8192, 256, loaderWords, 8192,
                         "PIC16F877 + 24C64 read"),
      limit::PicCardWrite(limit::kPic16F87x, 8192, 256, 1, loaderWords, 8192, 32,
                          "PIC16F877 + 24C64 write, 8192 words, 256 cells, the configuration word"),
      limit::AvrCardRead({4096, 512, loader, 32768, blankFlash, blankDm},
                         "AT90S8515 + 24C256 read, blank chip"),
      limit::AvrCardRead({4096, 512, loader, 32768, flash, blankDm},
                         "AT90S8515 + 24C256 read, 8 KB of firmware"),
      limit::AvrCardWrite({loader, 32768, 64, flash, dm},
                          "AT90S8515 + 24C256 write, 8 KB of flash, 512 internal EEPROM bytes"),
      limit::PicCardRead(limit::kPic16F84, 1024, 64, picLoaderWords(0), 2048,
                         "PIC16F84 + 24C16 read"),
  };
  std::string out = "On full images:\n";
  char line[200];
  for (const auto& l : ledgers) {
    std::snprintf(line, sizeof line, "  %9.4f s  %s\n", l.seconds(), l.name().c_str());
    out += line;
  }
  return out;
}

const std::optional<limit::Ledger>& CachedLimitOf(const Workflow& w) {
  static std::vector<std::optional<std::optional<limit::Ledger>>> cache(std::size(kWorkflows));
  auto& slot = cache[static_cast<size_t>(&w - kWorkflows)];
  if (!slot) slot = LimitOf(w);
  return *slot;
}

// ---- tarvik-sim as a child process ---------------------------------------------------------

std::string SimExecutable() {
  if (const char* p = std::getenv("TARVIK_SIM")) return p;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (self.parent_path().parent_path() / "sim" / "tool" / "tarvik-sim").string();
}

// tarvik-sim holding the workflow's card (its memories from a state folder of its own).
class SimProcess {
 public:
  SimProcess(const std::string& exe, const Workflow& w, int adapterLatencyMs = 0)
      : state_(FreshFolder("card")) {
    const std::string card = std::to_string(w.cardIndex);
    const std::string latency = std::to_string(adapterLatencyMs);
    if (!sim::SaveCardFiles(*CardOf(w), state_)) return;
    std::vector<const char*> argv = {exe.c_str(),         "--card",        card.c_str(),
                                     "--wire-time",       "--state-dir",   state_.c_str(),
                                     "--adapter-latency", latency.c_str(), nullptr};
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      execv(exe.c_str(), const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(out[0]);
      return;
    }
    // The first line is the terminal's path.
    char c = 0;
    for (;;) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1 || ::read(out[0], &c, 1) != 1 || c == '\n') break;
      path_.push_back(c);
    }
    ::close(out[0]);
  }
  ~SimProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(state_, ec);
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  // Empty when it did not start.
  const std::string& path() const { return path_; }

 private:
  std::string state_;
  pid_t pid_ = -1;
  std::string path_;
};

// The same exchanges as the workflow, by the smallest loop that makes the same system calls.
// Returns the seconds it took; counts answers that differ from the recording.
double BareLoop(int fd, const std::vector<Step>& trace, uint64_t& mismatches) {
  const auto t0 = std::chrono::steady_clock::now();
  for (const Step& s : trace) {
    if (s.send) {
      tcflush(fd, TCIFLUSH);
      if (::write(fd, &s.b, 1) != 1) ++mismatches;
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    uint8_t b = 0;
    const bool got = ::poll(&p, 1, SerialPort::kTimeoutMs) == 1 && (p.revents & POLLIN) &&
                     ::read(fd, &b, 1) == 1;
    if (got != s.ok || (got && b != s.b)) ++mismatches;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The same exchanges through SerialPort's send and receive, nothing above them.
double PortLoop(SerialPort& port, const std::vector<Step>& trace, uint64_t& mismatches) {
  const auto t0 = std::chrono::steady_clock::now();
  for (const Step& s : trace) {
    if (s.send) {
      port.send(s.b);
      continue;
    }
    uint8_t b = 0;
    const bool got = port.receive(b);
    if (got != s.ok || (got && b != s.b)) ++mismatches;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---- Benchmarks -----------------------------------------------------------------------------

void BM_Wire(benchmark::State& state, const Workflow* w) {
  const std::string exe = SimExecutable();
  if (exe.empty() || access(exe.c_str(), X_OK) != 0) {
    state.SkipWithError(("no tarvik-sim at " + exe + " (set TARVIK_SIM)").c_str());
    return;
  }
  const Floor& floor = FloorOf(*w);
  if (!floor.ok) {
    state.SkipWithError(("in-process: " + floor.why).c_str());
    return;
  }
  double measured = 0, bare = 0, portTime = 0, floorBox = 0;
  uint64_t portMismatches = 0;
  uint64_t bytes = 0, missed = 0, syscalls = 0, bareSyscalls = 0, bareMismatches = 0;
  uint64_t traceDiffers = 0;
  // The workflow through the session, timed.
  auto sessionRun = [&]() -> bool {
    SimProcess sim(exe, *w);
    if (sim.path().empty()) {
      state.SkipWithError("tarvik-sim did not start");
      return false;
    }
    SerialPort port;
    Bench b(port, *w, sim.path(), "wire");
    if (!port.isOpen()) {
      state.SkipWithError(("cannot open " + sim.path()).c_str());
      return false;
    }
    gWatchedFd = port.nativeHandle();
    gSys.reset();
    std::string why;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = b.run(*w, why);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    syscalls += gSys.total();
    gWatchedFd = -1;
    if (!ok) {
      state.SkipWithError(why.c_str());
      return false;
    }
    state.SetIterationTime(s);
    measured += s;
    bytes += b.link.bytes();
    missed += b.link.missed;
    if (b.link.trace() != floor.trace) ++traceDiffers;
    return true;
  };
  // The same exchanges by the bare loop, on a box of its own so that it meets the same card
  // and the same answers.
  auto bareRun = [&]() -> bool {
    SimProcess sim(exe, *w);
    SerialPort port;
    if (sim.path().empty() || port.open(sim.path()) != OpenResult::Ok) {
      state.SkipWithError("the bare loop cannot reach tarvik-sim");
      return false;
    }
    gWatchedFd = port.nativeHandle();
    gSys.reset();
    bare += BareLoop(port.nativeHandle(), floor.trace, bareMismatches);
    bareSyscalls += gSys.total();
    gWatchedFd = -1;
    return true;
  };
  // The same exchanges through SerialPort alone, without the layers above it.
  auto portRun = [&]() -> bool {
    SimProcess sim(exe, *w);
    SerialPort port;
    if (sim.path().empty() || port.open(sim.path()) != OpenResult::Ok) {
      state.SkipWithError("the port loop cannot reach tarvik-sim");
      return false;
    }
    portTime += PortLoop(port, floor.trace, portMismatches);
    return true;
  };
  // The same session against the independent floor-paced box.
  auto floorBoxRun = [&]() -> bool {
    bench::FloorBoxProcess box(floor.timed);
    if (box.path().empty()) {
      state.SkipWithError("the floor-paced box did not start");
      return false;
    }
    SerialPort port;
    Bench b(port, *w, box.path(), "floorbox");
    std::string why;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = b.run(*w, why);
    floorBox += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok || b.link.trace() != floor.trace) {
      state.SkipWithError(("the floor-paced box: " + why).c_str());
      return false;
    }
    return true;
  };
  // They take turns going first, so that none gains by its place.
  int turn = 0;
  for (auto _ : state) {
    bool ok = false;
    if (w->longRun) {
      ok = turn++ % 2 == 0 ? sessionRun() && floorBoxRun() : floorBoxRun() && sessionRun();
    } else {
      switch (turn++ % 3) {
        case 0:
          ok = sessionRun() && floorBoxRun() && bareRun() && portRun();
          break;
        case 1:
          ok = bareRun() && portRun() && sessionRun() && floorBoxRun();
          break;
        default:
          ok = floorBoxRun() && portRun() && sessionRun() && bareRun();
          break;
      }
    }
    if (!ok) return;
  }
  const double n = static_cast<double>(state.iterations());
  const double perRun = static_cast<double>(bytes) / n;
  state.counters["bytes"] = perRun;
  state.counters["floor_ms"] = floor.ns / 1e6;
  state.counters["indep_floor_ms"] = floor.independentNs / 1e6;
  state.counters["floor_x_indep"] = floor.ns / floor.independentNs;
  state.counters["wire_ms"] = perRun * kWireByteNs / 1e6;
  state.counters["ms"] = measured / n * 1e3;
  state.counters["x_floor"] = measured / n / (floor.ns / 1e9);
  state.counters["floorbox_ms"] = floorBox / n * 1e3;
  state.counters["x_floorbox"] = measured / floorBox;
  state.counters["sys_per_byte"] = static_cast<double>(syscalls) / static_cast<double>(bytes);
  if (!w->longRun) {
    state.counters["bare_ms"] = bare / n * 1e3;
    state.counters["x_bare"] = measured / bare;
    state.counters["port_ms"] = portTime / n * 1e3;
    state.counters["x_port"] = measured / portTime;
    state.counters["bare_x_floor"] = bare / n / (floor.ns / 1e9);
    state.counters["bare_sys_per_byte"] =
        static_cast<double>(bareSyscalls) / static_cast<double>(bytes);
  }
  if (missed != 0) state.counters["missed"] = static_cast<double>(missed) / n;
  if (bareMismatches != 0) state.counters["bare_mismatch"] = static_cast<double>(bareMismatches);
  if (portMismatches != 0) state.counters["port_mismatch"] = static_cast<double>(portMismatches);
  if (traceDiffers != 0) state.counters["trace_differs"] = static_cast<double>(traceDiffers);
}

// The workflow behind the USB adapter model, in virtual time: what the adapter's latency
// timer and frames cost a one-exchange-at-a-time host.
void BM_Adapter(benchmark::State& state, const Workflow* w) {
  const Floor& floor = FloorOf(*w);
  const int latencyMs = static_cast<int>(state.range(0));
  double virtualNs = 0;
  for (auto _ : state) {
    sim::SimLink sim;
    sim.box().insertCard(CardOf(*w));
    sim.box().setWireTime(true);
    sim.setAdapterLatencyNs(static_cast<uint64_t>(latencyMs) * 1000000u);
    Bench b(sim, *w, "SIM", "adapter");
    std::string why;
    const uint64_t t0 = sim.nowNs();
    if (!b.run(*w, why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    virtualNs = static_cast<double>(sim.nowNs() - t0);
    if (b.link.trace() != floor.trace) state.counters["trace_differs"] = 1;
  }
  state.counters["ms"] = virtualNs / 1e6;
  state.counters["x_floor"] = virtualNs / floor.ns;
  state.counters["digest"] = floor.digest;
  if (w->digestBefore != 0) state.counters["digest_as_before"] = floor.digest == w->digestBefore;
  if (w->digestSecondRead != 0)
    state.counters["digest_as_second_read"] = floor.digest == w->digestSecondRead;
}

// Where a run's time went: each step the workflow showed on its status line and the seconds
// until the next, "step=s; step=s; ...".
std::string StepTimes(const std::vector<SilentFront::StepMark>& steps, uint64_t endNs) {
  std::string out;
  char buf[48];
  for (size_t i = 0; i < steps.size(); ++i) {
    const uint64_t next = i + 1 < steps.size() ? steps[i + 1].at : endNs;
    std::snprintf(buf, sizeof buf, "=%.3f", static_cast<double>(next - steps[i].at) / 1e9);
    out += (i ? "; " : "") + steps[i].name + buf;
  }
  return out;
}

#ifdef TARVIK_BOX_HEX
// The workflow on the simulated open box (the firmware's box.hex on simavr, sim/openbox) in
// its virtual time, behind the USB adapter model with a latency timer of range(0) ms (0:
// none), the host one command at a time (range(1) = 0) or with commands in flight (1). The floor is
// the independent schedule of bench/floor_box.h over the exchanges as the virtual programmer's box
// made them, with the AVR flash programmed a byte at a time: it takes nothing from the firmware.
// Counters: ms, floor_ms, x_floor; the firmware's awake cycles per host byte (sent or received);
// the median and 90th percentile of the cycles from a command's last byte (its stop bit) to its
// answer's first byte going out; x_real, virtual time over real time.
void BM_OpenBox(benchmark::State& state, const Workflow* w) {
  const Floor& floor = FloorOf(*w);
  if (!floor.ok) {
    state.SkipWithError(("in-process: " + floor.why).c_str());
    return;
  }
  const int latencyMs = static_cast<int>(state.range(0));
  const bool inFlight = state.range(1) != 0;
  double virtualNs = 0, realS = 0;
  uint64_t bytes = 0, awake = 0;
  std::vector<uint32_t> answers;
  for (auto _ : state) {
    sim::OpenBoxLink link(TARVIK_BOX_HEX);
    link.box().socket().insert(CardOf(*w));
    link.setAdapterLatencyNs(static_cast<uint64_t>(latencyMs) * 1000000u);
    Bench b(link, *w, "openbox", "openbox");
    b.session.setOneAtATime(!inFlight);
    b.front.clock = [&link] { return link.nowNs(); };
    b.front.steps.clear();
    std::string why;
    const uint64_t t0 = link.nowNs();
    const uint64_t a0 = link.box().awakeCycles();
    link.box().clearAnswerCycles();
    const auto r0 = std::chrono::steady_clock::now();
    if (!b.run(*w, why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    realS += std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
    if (const std::string wrong = CardCheck(*w, *link.box().socket().card()); !wrong.empty()) {
      state.SkipWithError(wrong.c_str());
      return;
    }
    virtualNs = static_cast<double>(link.nowNs() - t0);
    if (w->wholeCard) state.SetLabel(StepTimes(b.front.steps, link.nowNs()));
    awake = link.box().awakeCycles() - a0;
    bytes = b.link.bytes();
    answers = link.box().answerCycles();
    if (!inFlight && b.link.trace() != floor.trace) state.counters["trace_differs"] = 1;
  }
  std::sort(answers.begin(), answers.end());
  auto quantile = [&](double q) {
    return answers.empty()
               ? 0.0
               : static_cast<double>(
                     answers[static_cast<size_t>(q * static_cast<double>(answers.size() - 1))]);
  };
  state.counters["ms"] = virtualNs / 1e6;
  state.counters["floor_ms"] = floor.openBoxNs / 1e6;
  state.counters["x_floor"] = virtualNs / floor.openBoxNs;
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["awake_cycles_per_byte"] = static_cast<double>(awake) / static_cast<double>(bytes);
  state.counters["answer_cycles_median"] = quantile(0.5);
  state.counters["answer_cycles_p90"] = quantile(0.9);
  state.counters["x_real"] = virtualNs / 1e9 / (realS / static_cast<double>(state.iterations()));
  if (const auto& l = CachedLimitOf(*w)) {
    state.counters["limit_ms"] = l->seconds() * 1e3;
    state.counters["x_limit"] = virtualNs / 1e9 / l->seconds();
  }
}
#endif

// The same through tarvik-sim as a process, in real time.
void BM_WireAdapter(benchmark::State& state, const Workflow* w) {
  const std::string exe = SimExecutable();
  const int latencyMs = static_cast<int>(state.range(0));
  double measured = 0;
  for (auto _ : state) {
    SimProcess sim(exe, *w, latencyMs);
    SerialPort port;
    Bench b(port, *w, sim.path(), "wireadapter");
    std::string why;
    const auto t0 = std::chrono::steady_clock::now();
    if (sim.path().empty() || !b.run(*w, why)) {
      state.SkipWithError(("through tarvik-sim: " + why).c_str());
      return;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    measured += s;
  }
  state.counters["ms"] = measured / static_cast<double>(state.iterations()) * 1e3;
}

// Host and simulated box in one process, in virtual time (with wire time, so that the
// virtual clock shows the floor).
void BM_InProcess(benchmark::State& state, const Workflow* w) {
  sim::SimLink sim;
  sim.box().insertCard(CardOf(*w));
  sim.box().setWireTime(true);
  Bench b(sim, *w, "SIM", "inproc");
  uint64_t bytes = 0, virtualNs = 0;
  double hostNs = 0;
  for (auto _ : state) {
    std::string why;
    const uint64_t t0 = sim.nowNs();
    const auto h0 = std::chrono::steady_clock::now();
    const bool ok = b.run(*w, why);
    hostNs +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - h0).count();
    if (!ok) {
      state.SkipWithError(why.c_str());
      return;
    }
    virtualNs += sim.nowNs() - t0;
    bytes += b.link.bytes();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes) / n;
  state.counters["ns_per_byte"] = hostNs / static_cast<double>(bytes);
  // Virtual seconds per host second: how many times faster than the wire-time floor.
  state.counters["x_real"] = static_cast<double>(virtualNs) / hostNs;
}

// The host alone: the workflow against the recorded answers of the box.
void BM_Host(benchmark::State& state, const Workflow* w) {
  const Floor& floor = FloorOf(*w);
  if (!floor.ok) {
    state.SkipWithError(("in-process: " + floor.why).c_str());
    return;
  }
  ReplayLink replay(floor.trace);
  Bench b(replay, *w, "REPLAY", "host");
  replay.mismatches = 0;  // the board check at set-up is not in the recording
  uint64_t allocations = 0, loopAllocations = 0, progress = 0, repaints = 0, bytes = 0;
  uint64_t loopBytes = 0;
  double hostNs = 0, loopNs = 0;
  for (auto _ : state) {
    replay.rewind();
    b.front.clearCounts();
    std::string why;
    const uint64_t a0 = gAllocations;
    const auto h0 = std::chrono::steady_clock::now();
    const bool ok = b.run(*w, why);
    hostNs +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - h0).count();
    allocations += gAllocations - a0;
    if (!ok || !replay.atEnd() || replay.mismatches != 0) {
      state.SkipWithError(("the replay went astray; " + why).c_str());
      return;
    }
    loopAllocations += b.front.loopAllocations;
    loopNs += b.front.loopNs;
    loopBytes += b.front.loopBytes;
    progress += b.front.progressCalls;
    repaints += b.front.repaints;
    bytes += b.link.bytes();
  }
  const double n = static_cast<double>(state.iterations());
  const double perByte = static_cast<double>(bytes);
  state.counters["bytes"] = perByte / n;
  state.counters["ns_per_byte"] = hostNs / perByte;
  // Inside the transfer loops (a clock read per progress call included), and the rest of the
  // workflow per run: file saves, dump rows, texts.
  state.counters["loop_ns_per_byte"] = loopNs / static_cast<double>(loopBytes);
  state.counters["loop_bytes"] = static_cast<double>(loopBytes) / n;
  state.counters["rest_us"] = (hostNs - loopNs) / n / 1e3;
  state.counters["allocs_per_byte"] = static_cast<double>(allocations) / perByte;
  state.counters["allocs_in_loops"] = static_cast<double>(loopAllocations) / n;
  state.counters["progress_per_byte"] = static_cast<double>(progress) / perByte;
  state.counters["repaints"] = static_cast<double>(repaints) / n;
}

// The dump rows of one memory image (built once at the end of every read workflow): the one
// place where the host works per byte after a transfer.
void BM_ShowDump(benchmark::State& state) {
  sim::SimLink sim(10);
  SilentFront front(".");
  Session session(front, sim);
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
  uint64_t allocations = 0;
  double ns = 0;
  for (auto _ : state) {
    session.images().msWork.assign(bytes.data(), bytes.size());
    const uint64_t a0 = gAllocations;
    const auto t0 = std::chrono::steady_clock::now();
    session.ShowDump(1);
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    allocations += gAllocations - a0;
  }
  state.counters["ns_per_byte"] = ns / static_cast<double>(state.iterations() * n);
  state.counters["allocs_per_byte"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * n);
}

}  // namespace
}  // namespace tarvik

int main(int argc, char** argv) {
  using namespace tarvik;
  // --limits: the ledger of every whole-card workflow's limit (bench/limit.h), and nothing else.
  if (argc == 2 && std::string(argv[1]) == "--limits") {
    for (const Workflow& w : kWorkflows) {
      if (const auto& l = CachedLimitOf(w)) std::fputs(l->text().c_str(), stdout);
    }
    std::fputs(FullImageLimits().c_str(), stdout);
    return 0;
  }
  for (const Workflow& w : kWorkflows) {
    benchmark::RegisterBenchmark((std::string("BM_Wire/") + w.name).c_str(), BM_Wire, &w)
        ->UseManualTime()
        ->Iterations(w.wireIterations)
        ->Unit(benchmark::kMillisecond);
  }
  for (const Workflow& w : kWorkflows) {
    benchmark::RegisterBenchmark((std::string("BM_Adapter/") + w.name).c_str(), BM_Adapter, &w)
        ->Args({0})
        ->Args({1})
        ->Args({16})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
#ifdef TARVIK_BOX_HEX
  for (const Workflow& w : kWorkflows) {
    auto* b =
        benchmark::RegisterBenchmark((std::string("BM_OpenBox/") + w.name).c_str(), BM_OpenBox, &w);
    b->Args({0, 0})->Args({0, 1});
    // The whole-card workflows behind the adapter too.
    if (w.wholeCard) b->Args({1, 0})->Args({1, 1})->Args({16, 0})->Args({16, 1});
    b->Iterations(1)->Unit(benchmark::kMillisecond);
  }
#endif
  // One short workflow through the tool, to hold the in-process figures against it.
  benchmark::RegisterBenchmark("BM_WireAdapter/PicRead/GOLDWAFER2_PIC16F84", BM_WireAdapter,
                               &kWorkflows[1])
      ->Args({1})
      ->Args({16})
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  for (const Workflow& w : kWorkflows) {
    benchmark::RegisterBenchmark((std::string("BM_InProcess/") + w.name).c_str(), BM_InProcess, &w)
        ->Unit(benchmark::kMillisecond);
  }
  for (const Workflow& w : kWorkflows) {
    benchmark::RegisterBenchmark((std::string("BM_Host/") + w.name).c_str(), BM_Host, &w)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("BM_ShowDump", BM_ShowDump)
      ->Arg(8192)
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
