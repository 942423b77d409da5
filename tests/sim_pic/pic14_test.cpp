// The PIC mid-range core, instruction by instruction, against the datasheets' instruction set.
#include "sim/pic/pic14.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvik::sim {
namespace {

constexpr uint16_t kStart = 0x10;  // where each instruction under test sits
constexpr uint16_t kF = 0x20;      // the file register the instructions name
constexpr uint8_t C = Pic14::kC, DC = Pic14::kDC, Z = Pic14::kZ;

// A core on a 16F84 with the instruction at kStart, past its start-up delay.
struct Bench {
  explicit Bench(std::vector<uint16_t> code, CardCpu cpu = CardCpu::Pic16F84,
                 uint16_t config = 0x3FF9)
      : program(MakeProgram(code, cpu)), core(cpu, program, config, nullptr) {
    core.step();  // the start-up timer
    core.setPc(kStart);
  }
  static std::vector<uint16_t> MakeProgram(const std::vector<uint16_t>& code, CardCpu cpu) {
    std::vector<uint16_t> p(cpu == CardCpu::Pic16F877 ? 8192 : 1024, 0x0000);
    std::copy(code.begin(), code.end(), p.begin() + kStart);
    return p;
  }
  uint64_t stepCycles() {
    uint64_t before = core.cycles();
    core.step();
    return core.cycles() - before;
  }
  std::vector<uint16_t> program;
  Pic14 core;
};

struct Row {
  const char* name;
  uint16_t op;
  uint8_t w, flags, f, pclath;         // before
  uint8_t wAfter, flagsAfter, fAfter;  // after
  uint16_t pcAfter;
  int cycles;
};

class Pic14Instructions : public testing::TestWithParam<Row> {};

TEST_P(Pic14Instructions, StateAfterOneInstruction) {
  const Row r = GetParam();
  Bench b({r.op});
  b.core.setW(r.w);
  b.core.poke(Pic14::kStatus, uint8_t(0x18 | r.flags));
  b.core.poke(kF, r.f);
  b.core.poke(Pic14::kPclath, r.pclath);
  b.core.poke(Pic14::kFsr, kF);
  EXPECT_EQ(b.stepCycles(), uint64_t(r.cycles));
  EXPECT_EQ(b.core.w(), r.wAfter);
  EXPECT_EQ(b.core.peek(Pic14::kStatus), 0x18 | r.flagsAfter) << "flags (and /TO /PD kept)";
  EXPECT_EQ(b.core.peek(kF), r.fAfter);
  EXPECT_EQ(b.core.pc(), r.pcAfter);
}

// Opcodes with f = 0x20: d = 0 (…20) stores to W, d = 1 (…A0) to f.
const Row kRows[] = {
    {"ADDWF_dc", 0x0720, 0x0F, 0, 0x01, 0, 0x10, DC, 0x01, 0x11, 1},
    // The digit carry at its boundary: 0x07 + 0x08 = 0x0F carries nothing out of bit 3.
    {"ADDWF_no_dc_at_0F", 0x0720, 0x07, DC, 0x08, 0, 0x0F, 0, 0x08, 0x11, 1},
    {"ADDLW_no_dc_at_0F", 0x3E08, 0x07, DC, 0, 0, 0x0F, 0, 0, 0x11, 1},
    {"ADDLW_dc_at_10", 0x3E09, 0x07, 0, 0, 0, 0x10, DC, 0, 0x11, 1},
    {"SUBWF_digit_borrow_at_10", 0x0220, 0x01, DC, 0x10, 0, 0x0F, C, 0x10, 0x11, 1},
    {"SUBLW_no_digit_borrow_at_0F", 0x3C0F, 0x0F, 0, 0, 0, 0x00, C | DC | Z, 0, 0x11, 1},
    {"ADDWF_carry_zero_to_f", 0x07A0, 0xFF, 0, 0x01, 0, 0xFF, C | DC | Z, 0x00, 0x11, 1},
    {"ADDWF_clears_flags", 0x0720, 0x01, C | DC | Z, 0x01, 0, 0x02, 0, 0x01, 0x11, 1},
    {"SUBWF_no_borrow", 0x0220, 0x03, 0, 0x05, 0, 0x02, C | DC, 0x05, 0x11, 1},
    {"SUBWF_borrow", 0x0220, 0x05, C | DC, 0x03, 0, 0xFE, 0, 0x03, 0x11, 1},
    {"SUBWF_equal", 0x02A0, 0x42, 0, 0x42, 0, 0x42, C | DC | Z, 0x00, 0x11, 1},
    {"SUBWF_digit_borrow", 0x0220, 0x01, 0, 0x10, 0, 0x0F, C, 0x10, 0x11, 1},
    {"SUBLW_no_borrow", 0x3C05, 0x03, 0, 0, 0, 0x02, C | DC, 0, 0x11, 1},
    {"SUBLW_borrow", 0x3C05, 0x06, C, 0, 0, 0xFF, 0, 0, 0x11, 1},
    {"ADDLW_carry_zero", 0x3E80, 0x80, 0, 0, 0, 0x00, C | Z, 0, 0x11, 1},
    {"ADDLW_dc", 0x3E08, 0x08, 0, 0, 0, 0x10, DC, 0, 0x11, 1},
    {"ANDWF", 0x0520, 0xF0, C, 0x0F, 0, 0x00, C | Z, 0x0F, 0x11, 1},
    {"IORWF_to_f", 0x04A0, 0xF0, Z, 0x0F, 0, 0xF0, 0, 0xFF, 0x11, 1},
    {"XORWF", 0x0620, 0xAA, 0, 0xAA, 0, 0x00, Z, 0xAA, 0x11, 1},
    {"ANDLW", 0x390F, 0x3C, Z, 0, 0, 0x0C, 0, 0, 0x11, 1},
    {"IORLW_zero", 0x3800, 0x00, DC, 0, 0, 0x00, DC | Z, 0, 0x11, 1},
    {"XORLW", 0x3AFF, 0x0F, 0, 0, 0, 0xF0, 0, 0, 0x11, 1},
    {"CLRF", 0x01A0, 0x12, C, 0x55, 0, 0x12, C | Z, 0x00, 0x11, 1},
    {"CLRW", 0x0100, 0x12, 0, 0x55, 0, 0x00, Z, 0x55, 0x11, 1},
    {"COMF", 0x09A0, 0, 0, 0xFF, 0, 0, Z, 0x00, 0x11, 1},
    {"COMF_to_w", 0x0920, 0, Z, 0x0F, 0, 0xF0, 0, 0x0F, 0x11, 1},
    {"DECF_zero", 0x03A0, 0, C, 0x01, 0, 0, C | Z, 0x00, 0x11, 1},
    {"DECF_wraps", 0x03A0, 0, Z, 0x00, 0, 0, 0, 0xFF, 0x11, 1},
    {"INCF_wraps_no_carry", 0x0AA0, 0, 0, 0xFF, 0, 0, Z, 0x00, 0x11, 1},
    {"DECFSZ_skips", 0x0BA0, 0, 0, 0x01, 0, 0, 0, 0x00, 0x12, 2},
    {"DECFSZ_goes_on", 0x0BA0, 0, 0, 0x02, 0, 0, 0, 0x01, 0x11, 1},
    {"DECFSZ_to_w", 0x0B20, 0, 0, 0x01, 0, 0x00, 0, 0x01, 0x12, 2},
    {"INCFSZ_skips", 0x0FA0, 0, 0, 0xFF, 0, 0, 0, 0x00, 0x12, 2},
    {"INCFSZ_goes_on_no_flags", 0x0FA0, 0, Z, 0x7F, 0, 0, Z, 0x80, 0x11, 1},
    {"MOVF_zero", 0x0820, 0x33, 0, 0x00, 0, 0x00, Z, 0x00, 0x11, 1},
    {"MOVF_f_sets_z_only", 0x08A0, 0x33, C, 0x80, 0, 0x33, C, 0x80, 0x11, 1},
    {"MOVWF_no_flags", 0x00A0, 0x42, Z, 0x00, 0, 0x42, Z, 0x42, 0x11, 1},
    {"MOVLW", 0x3055, 0x00, Z, 0, 0, 0x55, Z, 0, 0x11, 1},
    {"RLF_into_carry", 0x0DA0, 0, Z, 0x80, 0, 0, C | Z, 0x00, 0x11, 1},
    {"RLF_from_carry", 0x0D20, 0, C, 0x01, 0, 0x03, 0, 0x01, 0x11, 1},
    {"RRF_both_ways", 0x0CA0, 0, C, 0x01, 0, 0, C, 0x80, 0x11, 1},
    {"RRF_clears_carry", 0x0CA0, 0, C, 0x02, 0, 0, 0, 0x81, 0x11, 1},
    {"SWAPF", 0x0EA0, 0, 0, 0x12, 0, 0, 0, 0x21, 0x11, 1},
    {"SWAPF_to_w", 0x0E20, 0, Z, 0xA5, 0, 0x5A, Z, 0xA5, 0x11, 1},
    {"BCF", 0x11A0, 0, 0, 0xFF, 0, 0, 0, 0xF7, 0x11, 1},
    {"BSF", 0x17A0, 0, 0, 0x00, 0, 0, 0, 0x80, 0x11, 1},
    {"BTFSC_skips", 0x1820, 0, 0, 0xFE, 0, 0, 0, 0xFE, 0x12, 2},
    {"BTFSC_goes_on", 0x1820, 0, 0, 0x01, 0, 0, 0, 0x01, 0x11, 1},
    {"BTFSS_skips", 0x1FA0, 0, 0, 0x80, 0, 0, 0, 0x80, 0x12, 2},
    {"BTFSS_goes_on", 0x1FA0, 0, 0, 0x7F, 0, 0, 0, 0x7F, 0x11, 1},
    {"GOTO_takes_pclath_4_3", 0x2805, 0, 0, 0, 0x18, 0, 0, 0, 0x1805, 2},
    {"GOTO_ignores_pclath_2_0", 0x2FFF, 0, 0, 0, 0x07, 0, 0, 0, 0x07FF, 2},
    {"CALL", 0x2123, 0, 0, 0, 0x08, 0, 0, 0, 0x0923, 2},
    {"NOP", 0x0000, 0x11, C, 0x22, 0, 0x11, C, 0x22, 0x11, 1},
    {"ADDWF_PCL_computed_jump", 0x0782, 0x02, 0, 0, 0x01, 0x02, 0, 0, 0x0113, 2},
    {"MOVWF_PCL", 0x0082, 0x40, 0, 0, 0x1F, 0x40, 0, 0, 0x1F40, 2},
    {"MOVF_PCL_reads_next_address", 0x0802, 0, 0, 0, 0, 0x11, 0, 0, 0x11, 1},
    {"MOVF_INDF_through_FSR", 0x0800, 0, 0, 0x77, 0, 0x77, 0, 0x77, 0x11, 1},
    {"INCF_INDF_to_f", 0x0A80, 0, 0, 0x77, 0, 0, 0, 0x78, 0x11, 1},
    {"CLRF_STATUS_keeps_to_pd_sets_z", 0x0183, 0, C | DC, 0, 0, 0, Z, 0, 0x11, 1},
    {"MOVWF_STATUS_writes_flags", 0x0083, 0x07, 0, 0, 0, 0x07, C | DC | Z, 0, 0x11, 1},
    {"ADDWF_STATUS_flags_from_logic", 0x0783, 0x00, C, 0, 0, 0x00, 0, 0, 0x11, 1},
};
INSTANTIATE_TEST_SUITE_P(All, Pic14Instructions, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& i) { return i.param.name; });

TEST(Pic14, CallAndReturnsUseTheStackAndTakeTwoCycles) {
  // 0x10: CALL 0x14; 0x11: CALL 0x15; 0x12: NOP; 0x13: NOP; 0x14: RETURN; 0x15: RETLW 0x5A
  Bench b({0x2014, 0x2015, 0x0000, 0x0000, 0x0008, 0x345A});
  EXPECT_EQ(b.stepCycles(), 2u);
  EXPECT_EQ(b.core.pc(), 0x14);
  EXPECT_EQ(b.core.stackTop(), 0x11);
  EXPECT_EQ(b.stepCycles(), 2u);  // RETURN
  EXPECT_EQ(b.core.pc(), 0x11);
  b.stepCycles();                 // CALL 0x15
  EXPECT_EQ(b.stepCycles(), 2u);  // RETLW
  EXPECT_EQ(b.core.pc(), 0x12);
  EXPECT_EQ(b.core.w(), 0x5A);
}

TEST(Pic14, TheStackHasEightLevelsAndTheNinthCallOverwritesTheFirst) {
  // Nine nested calls, each to the next word; then nine returns.
  std::vector<uint16_t> code;
  for (uint16_t i = 0; i < 9; ++i) code.push_back(uint16_t(0x2000 | (kStart + i + 1)));
  for (int i = 0; i < 9; ++i) code.push_back(0x0008);
  Bench b(code);
  for (int i = 0; i < 9; ++i) b.core.step();
  std::vector<uint16_t> returns;
  for (int i = 0; i < 9; ++i) {
    b.core.step();
    returns.push_back(b.core.pc());
    b.core.setPc(uint16_t(kStart + 9 + i + 1));  // the next RETURN
  }
  // Return addresses kStart+1 … kStart+9 were pushed; the ninth overwrote kStart+1.
  std::vector<uint16_t> want = {0x19, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x19};
  EXPECT_EQ(returns, want);
}

TEST(Pic14, BankSelectionAndMemoryMaps) {
  struct MapCase {
    CardCpu cpu;
    int ram;
    uint16_t mirror, of;      // `mirror` is the same cell as `of`
    uint16_t distinct, from;  // `distinct` is not the same cell as `from`
  };
  const MapCase cases[] = {
      {CardCpu::Pic16F84, 68, 0x8C, 0x0C, 0x4F, 0x0C},
      {CardCpu::Pic16F627, 224, 0x1F0, 0x70, 0xA0, 0x20},
      {CardCpu::Pic16F628, 224, 0xF5, 0x75, 0x120, 0x20},
      {CardCpu::Pic16F873, 192, 0x120, 0x20, 0xF0, 0x70},
      {CardCpu::Pic16F874, 192, 0x1A0, 0xA0, 0xA0, 0x20},
      {CardCpu::Pic16F876, 368, 0x170, 0x70, 0x110, 0x10},
      {CardCpu::Pic16F877, 368, 0x1FF, 0x7F, 0x190, 0x110},
  };
  for (const MapCase& m : cases) {
    SCOPED_TRACE(int(m.cpu));
    Bench b({}, m.cpu, 0x3F39);
    EXPECT_EQ(b.core.ramBytes(), m.ram);
    b.core.poke(m.of, 0x11);
    b.core.poke(m.mirror, 0x22);
    EXPECT_EQ(b.core.peek(m.of), 0x22);
    b.core.poke(m.from, 0x33);
    b.core.poke(m.distinct, 0x44);
    EXPECT_EQ(b.core.peek(m.from), 0x33);
  }
  // On a 16F84 RAM ends at 0x4F: 0x50 is not implemented and reads 0.
  Bench f84({});
  f84.core.poke(0x50, 0x99);
  EXPECT_EQ(f84.core.peek(0x50), 0);
}

TEST(Pic14, DirectAndIndirectAddressingFollowRp0AndIrp) {
  // BSF STATUS,RP0; MOVWF 0x20 (→ 0xA0); BCF STATUS,RP0; BSF STATUS,IRP; MOVWF INDF (→ 0x1A0)
  Bench b({0x1683, 0x00A0, 0x1283, 0x1783, 0x0080}, CardCpu::Pic16F877, 0x3F39);
  b.core.setW(0x5C);
  b.core.poke(Pic14::kFsr, 0xA0);
  b.core.poke(0x20, 0x00);
  for (int i = 0; i < 5; ++i) b.core.step();
  EXPECT_EQ(b.core.peek(0xA0), 0x5C);
  EXPECT_EQ(b.core.peek(0x20), 0x00) << "bank 0 untouched";
  EXPECT_EQ(b.core.peek(0x1A0), 0x5C);
}

TEST(Pic14, Tmr0CountsInstructionCyclesThroughThePrescaler) {
  // MOVLW 0x01; OPTION (prescaler 1:4 to TMR0); CLRF TMR0; 12 NOPs; MOVF TMR0,W
  std::vector<uint16_t> code = {0x3001, 0x0062, 0x0181};
  for (int i = 0; i < 12; ++i) code.push_back(0x0000);
  code.push_back(0x0801);
  Bench b(code);
  for (size_t i = 0; i < code.size(); ++i) b.core.step();
  // Cleared at cycle t, held two cycles, then one count each 4 cycles: read at t+13.
  EXPECT_EQ(b.core.w(), (13 - 3) / 4);
}

TEST(Pic14, Tmr0OverflowInterruptsThroughVector4AndRetfieReturns) {
  // 0x10: MOVLW 0x08; OPTION (internal clock, prescaler with the watchdog: TMR0 counts
  // every cycle); CLRF TMR0; MOVLW 0xA0; MOVWF INTCON (GIE, T0IE); then NOPs. At 4:
  // BCF INTCON,T0IF; RETFIE.
  std::vector<uint16_t> code = {0x3008, 0x0062, 0x0181, 0x30A0, 0x008B};
  for (int i = 0; i < 300; ++i) code.push_back(0x0000);
  Bench b(code);
  b.program[4] = 0x110B;
  b.program[5] = 0x0009;
  Pic14 core(CardCpu::Pic16F84, b.program, 0x3FF9, nullptr);
  core.step();
  core.setPc(kStart);
  uint16_t interruptedAt = 0;  // the instruction the interrupt comes before
  for (int i = 0; i < 300 && core.pc() != 4; ++i) {
    interruptedAt = core.pc();
    core.step();
  }
  ASSERT_EQ(core.pc(), 4) << "no interrupt";
  EXPECT_EQ(core.peek(Pic14::kIntcon) & 0x84, 0x04) << "GIE cleared, T0IF set";
  // The overflow comes 256 counts after the write (plus its two-cycle hold).
  EXPECT_GE(interruptedAt, kStart + 5 + 255);
  EXPECT_LE(interruptedAt, kStart + 5 + 258);
  core.step();  // BCF INTCON,T0IF
  core.step();  // RETFIE
  EXPECT_EQ(core.pc(), interruptedAt);
  EXPECT_EQ(core.peek(Pic14::kIntcon) & 0x84, 0x80) << "GIE set again, T0IF cleared";
  core.step();
  EXPECT_EQ(core.pc(), interruptedAt + 1) << "no second interrupt";
}

TEST(Pic14, WatchdogResetsARunawayProgramOnlyWhenEnabled) {
  // 0x10: GOTO 0x10 — and the reset vector also loops (GOTO 0).
  for (uint16_t config : {uint16_t(0x3FFD), uint16_t(0x3FF9)}) {
    Bench b({0x2810}, CardCpu::Pic16F84, config);
    b.program[0] = 0x2800;
    Pic14 core(CardCpu::Pic16F84, b.program, config, nullptr);
    // After reset the prescaler belongs to the watchdog at 1:128: 18 ms × 128 ≈ 2.3 s.
    core.run(2200 * kCardClockHz / 4000);
    EXPECT_EQ(core.watchdogResets(), 0);
    core.run(2400 * kCardClockHz / 4000);
    EXPECT_EQ(core.watchdogResets(), (config & 4) ? 1 : 0) << std::hex << config;
    if (config & 4) {
      EXPECT_EQ(core.peek(Pic14::kStatus) & Pic14::kTO, 0);
    }
  }
}

}  // namespace
}  // namespace tarvik::sim
