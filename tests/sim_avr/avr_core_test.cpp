// The AT90S core, instruction by instruction: state before, instruction words, state after
// and cycles, against Atmel's instruction set manual (flag formulas and cycle counts of the
// AT90S datasheets' instruction set summary).
#include "sim/avr/avr_core.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tarvik::sim::avr {
namespace {

// Opcode layouts of the instruction set manual.
uint16_t Rr(uint16_t base, int d, int r) {
  return uint16_t(base | (r & 0x10) << 5 | (d & 0x1F) << 4 | (r & 0x0F));
}
uint16_t Imm(uint16_t base, int d, int k) {
  return uint16_t(base | (k & 0xF0) << 4 | ((d - 16) & 0x0F) << 4 | (k & 0x0F));
}
uint16_t One(uint16_t base, int d) {
  return uint16_t(base | (d & 0x1F) << 4);
}
uint16_t Word(uint16_t base, int d, int k) {  // ADIW/SBIW
  return uint16_t(base | (k & 0x30) << 2 | ((d - 24) / 2) << 4 | (k & 0x0F));
}
uint16_t Disp(uint16_t base, int d, int q) {  // LDD/STD
  return uint16_t(base | (q & 0x20) << 8 | (q & 0x18) << 7 | (d & 0x1F) << 4 | (q & 7));
}
uint16_t Io(uint16_t base, int d, int a) {  // IN/OUT
  return uint16_t(base | (a & 0x30) << 5 | (d & 0x1F) << 4 | (a & 0x0F));
}
uint16_t BitIo(uint16_t base, int a, int b) {
  return uint16_t(base | (a & 0x1F) << 3 | b);
}
uint16_t Rel12(uint16_t base, int k) {
  return uint16_t(base | (k & 0x0FFF));
}
uint16_t Branch(uint16_t base, int s, int k) {
  return uint16_t(base | (k & 0x7F) << 3 | s);
}
uint16_t BitReg(uint16_t base, int r, int b) {
  return uint16_t(base | (r & 0x1F) << 4 | b);
}

constexpr uint16_t ADD = 0x0C00, ADC = 0x1C00, SUB = 0x1800, SBC = 0x0800, AND = 0x2000,
                   EOR = 0x2400, OR = 0x2800, MOV = 0x2C00, CP = 0x1400, CPC = 0x0400,
                   CPSE = 0x1000, CPI = 0x3000, SBCI = 0x4000, SUBI = 0x5000, ORI = 0x6000,
                   ANDI = 0x7000, LDI = 0xE000, COM = 0x9400, NEG = 0x9401, SWAP = 0x9402,
                   INC = 0x9403, ASR = 0x9405, LSR = 0x9406, ROR = 0x9407, DEC = 0x940A,
                   ADIW = 0x9600, SBIW = 0x9700, LD_X = 0x900C, LD_XP = 0x900D, LD_MX = 0x900E,
                   LD_YP = 0x9009, LD_MZ = 0x9002, ST_X = 0x920C, ST_MY = 0x920A, ST_ZP = 0x9201,
                   LDD_Z = 0x8000, LDD_Y = 0x8008, STD_Y = 0x8208, STD_Z = 0x8200, PUSH = 0x920F,
                   POP = 0x900F, LDS = 0x9000, STS = 0x9200, LPM = 0x95C8, IN = 0xB000,
                   OUT = 0xB800, SBI = 0x9A00, CBI = 0x9800, SBIC = 0x9900, SBIS = 0x9B00,
                   RJMP = 0xC000, RCALL = 0xD000, RET = 0x9508, RETI = 0x9518, IJMP = 0x9409,
                   ICALL = 0x9509, BRBS = 0xF000, BRBC = 0xF400, SBRC = 0xFC00, SBRS = 0xFE00,
                   BST = 0xFA00, BLD = 0xF800, BSET = 0x9408, BCLR = 0x9488, NOP = 0x0000,
                   MUL = 0x9C00;

// SREG bits as the manual names them.
constexpr uint8_t C = 0x01, Z = 0x02, N = 0x04, V = 0x08, S = 0x10, H = 0x20, T = 0x40, I = 0x80;

struct Cell {
  uint16_t addr;  // data address: registers 0–31, I/O 0x20–0x5F, SRAM from 0x60
  uint8_t value;
};

struct InsnCase {
  const char* name;
  std::vector<uint16_t> code;  // from address 0
  std::vector<Cell> before;
  uint8_t sregBefore;
  std::vector<Cell> after;
  uint8_t sregAfter;
  uint32_t pcAfter;
  uint32_t cycles;
  uint16_t spBefore = 0x25F;
  uint16_t spAfter = 0x25F;
  AvrModel model = AvrModel::At90S8515;
};

const InsnCase kCases[] = {
    // Arithmetic: H, V, N, S, Z, C from the manual's formulas.
    {"add_overflow", {Rr(ADD, 1, 2)}, {{1, 0x7F}, {2, 0x01}}, 0, {{1, 0x80}}, H | V | N, 1, 1},
    {"add_carry_zero", {Rr(ADD, 1, 2)}, {{1, 0xFF}, {2, 0x01}}, 0, {{1, 0}}, H | Z | C, 1, 1},
    {"add_high_regs", {Rr(ADD, 31, 16)}, {{31, 0x40}, {16, 0x40}}, C, {{31, 0x80}}, V | N, 1, 1},
    {"add_half_carry_only", {Rr(ADD, 1, 2)}, {{1, 0x08}, {2, 0x08}}, C, {{1, 0x10}}, H, 1, 1},
    {"adc_with_carry", {Rr(ADC, 3, 4)}, {{3, 0x0F}, {4, 0x00}}, C, {{3, 0x10}}, H, 1, 1},
    {"sub_borrow", {Rr(SUB, 16, 17)}, {{16, 0}, {17, 1}}, 0, {{16, 0xFF}}, H | S | N | C, 1, 1},
    {"sub_half_borrow_only", {Rr(SUB, 16, 17)}, {{16, 0x10}, {17, 0x01}}, 0, {{16, 0x0F}}, H, 1, 1},
    {"sub_borrow_high_nibble",
     {Rr(SUB, 16, 17)},
     {{16, 0x00}, {17, 0x10}},
     0,
     {{16, 0xF0}},
     S | N | C,
     1,
     1},
    {"subi_overflow", {Imm(SUBI, 16, 1)}, {{16, 0x80}}, 0, {{16, 0x7F}}, H | S | V, 1, 1},
    {"cpi_equal_keeps_reg", {Imm(CPI, 16, 0x10)}, {{16, 0x10}}, C, {{16, 0x10}}, Z, 1, 1},
    {"cp_less", {Rr(CP, 0, 1)}, {{0, 0x10}, {1, 0x20}}, 0, {{0, 0x10}}, S | N | C, 1, 1},
    {"sbc_zero_keeps_z_clear", {Rr(SBC, 16, 17)}, {{16, 5}, {17, 5}}, 0, {{16, 0}}, 0, 1, 1},
    {"sbc_zero_keeps_z_set", {Rr(SBC, 16, 17)}, {{16, 5}, {17, 5}}, Z, {{16, 0}}, Z, 1, 1},
    {"sbci_borrow_clears_z",
     {Imm(SBCI, 20, 0)},
     {{20, 0}},
     C | Z,
     {{20, 0xFF}},
     H | S | N | C,
     1,
     1},
    {"cpc_16bit_equal", {Rr(CPC, 25, 27)}, {{25, 0x12}, {27, 0x12}}, Z, {{25, 0x12}}, Z, 1, 1},
    {"neg_0x80", {One(NEG, 0)}, {{0, 0x80}}, 0, {{0, 0x80}}, V | N | C, 1, 1},
    {"neg_zero", {One(NEG, 0)}, {{0, 0x00}}, C, {{0, 0x00}}, Z, 1, 1},
    {"neg_one", {One(NEG, 9)}, {{9, 0x01}}, 0, {{9, 0xFF}}, H | S | N | C, 1, 1},
    {"inc_overflow_keeps_c", {One(INC, 7)}, {{7, 0x7F}}, C, {{7, 0x80}}, V | N | C, 1, 1},
    {"dec_overflow", {One(DEC, 7)}, {{7, 0x80}}, 0, {{7, 0x7F}}, S | V, 1, 1},
    {"dec_to_zero", {One(DEC, 7)}, {{7, 0x01}}, H, {{7, 0x00}}, H | Z, 1, 1},
    {"adiw_carry_into_high",
     {Word(ADIW, 24, 1)},
     {{24, 0xFF}, {25, 0x00}},
     Z,
     {{24, 0}, {25, 1}},
     0,
     1,
     2},
    {"adiw_wraps",
     {Word(ADIW, 26, 0x3F)},
     {{26, 0xFF}, {27, 0xFF}},
     0,
     {{26, 0x3E}, {27, 0}},
     C,
     1,
     2},
    {"adiw_overflow",
     {Word(ADIW, 30, 1)},
     {{30, 0xFF}, {31, 0x7F}},
     0,
     {{30, 0}, {31, 0x80}},
     V | N,
     1,
     2},
    {"sbiw_borrow",
     {Word(SBIW, 24, 1)},
     {{24, 0}, {25, 0}},
     0,
     {{24, 0xFF}, {25, 0xFF}},
     S | N | C,
     1,
     2},
    {"sbiw_to_zero", {Word(SBIW, 28, 1)}, {{28, 1}, {29, 0}}, 0, {{28, 0}, {29, 0}}, Z, 1, 2},
    {"sbiw_overflow",
     {Word(SBIW, 24, 1)},
     {{24, 0}, {25, 0x80}},
     0,
     {{24, 0xFF}, {25, 0x7F}},
     S | V,
     1,
     2},

    // Logic: V cleared, C kept.
    {"and_negative", {Rr(AND, 1, 2)}, {{1, 0xF0}, {2, 0x80}}, V | C, {{1, 0x80}}, S | N | C, 1, 1},
    {"eor_clears", {Rr(EOR, 5, 5)}, {{5, 0x5A}}, S | V | N, {{5, 0}}, Z, 1, 1},
    {"or", {Rr(OR, 2, 3)}, {{2, 0x01}, {3, 0x02}}, Z, {{2, 0x03}}, 0, 1, 1},
    {"andi", {Imm(ANDI, 17, 0x0F)}, {{17, 0xF0}}, 0, {{17, 0}}, Z, 1, 1},
    {"ori", {Imm(ORI, 31, 0x80)}, {{31, 0x01}}, 0, {{31, 0x81}}, S | N, 1, 1},
    {"com", {One(COM, 0)}, {{0, 0x55}}, V, {{0, 0xAA}}, S | N | C, 1, 1},
    {"mov_no_flags", {Rr(MOV, 0, 31)}, {{31, 0x66}}, S, {{0, 0x66}}, S, 1, 1},
    {"ldi", {Imm(LDI, 16, 0x5F)}, {}, 0, {{16, 0x5F}}, 0, 1, 1},
    {"ldi_as_assembled", {0xE50F}, {}, 0, {{16, 0x5F}}, 0, 1, 1},  // avr-as: ldi r16, 0x5F

    // Shifts: V = N xor C, S = N xor V.
    {"lsr_to_zero", {One(LSR, 4)}, {{4, 0x01}}, N, {{4, 0}}, S | V | Z | C, 1, 1},
    {"ror_through_carry", {One(ROR, 4)}, {{4, 0x02}}, C, {{4, 0x81}}, V | N, 1, 1},
    {"asr_keeps_sign", {One(ASR, 4)}, {{4, 0x81}}, 0, {{4, 0xC0}}, S | N | C, 1, 1},
    {"swap", {One(SWAP, 4)}, {{4, 0x12}}, Z, {{4, 0x21}}, Z, 1, 1},

    // Bits and flags.
    {"bst_then_bld",
     {BitReg(BST, 1, 3), BitReg(BLD, 2, 0)},
     {{1, 0x08}, {2, 0}},
     0,
     {{2, 0}},
     T,
     1,
     1},
    {"bld_from_t", {BitReg(BLD, 2, 7)}, {{2, 0x01}}, T, {{2, 0x81}}, T, 1, 1},
    {"sei", {uint16_t(BSET | 7 << 4)}, {}, 0, {}, I, 1, 1},
    {"clc", {uint16_t(BCLR | 0 << 4)}, {}, C | Z, {}, Z, 1, 1},

    // Jumps and calls; the stack holds the return address high byte at the lower address.
    {"rjmp_forward", {Rel12(RJMP, 5)}, {}, 0, {}, 0, 6, 2},
    {"rjmp_back_wraps", {Rel12(RJMP, -2)}, {}, 0, {}, 0, 4095, 2},
    {"rjmp_wraps_on_1k", {Rel12(RJMP, -2)}, {}, 0, {}, 0, 1023, 2, 0xDF, 0xDF, AvrModel::At90S2323},
    {"rcall",
     {Rel12(RCALL, 0x10)},
     {},
     0,
     {{0x25F, 0x01}, {0x25E, 0x00}},
     0,
     0x11,
     3,
     0x25F,
     0x25D},
    {"ret", {RET}, {{0x25E, 0x01}, {0x25F, 0x23}}, 0, {}, 0, 0x123, 4, 0x25D, 0x25F},
    {"reti_sets_i", {RETI}, {{0x25E, 0x00}, {0x25F, 0x07}}, 0, {}, I, 7, 4, 0x25D, 0x25F},
    {"ijmp", {IJMP}, {{30, 0x34}, {31, 0x02}}, 0, {}, 0, 0x234, 2},
    {"icall",
     {ICALL},
     {{30, 0x34}, {31, 0x02}},
     0,
     {{0x25F, 0x01}, {0x25E, 0x00}},
     0,
     0x234,
     3,
     0x25F,
     0x25D},
    {"push_8bit_sp_wraps",
     {One(PUSH, 3)},
     {{3, 0x77}},
     0,
     {{0x00, 0x77}},
     0,
     1,
     2,
     0x00,
     0xFF,
     AvrModel::At90S2343},
    {"breq_taken", {Branch(BRBS, 1, 3)}, {}, Z, {}, Z, 4, 2},
    {"breq_not_taken", {Branch(BRBS, 1, 3)}, {}, 0, {}, 0, 1, 1},
    {"brcc_back", {Branch(BRBC, 0, -1)}, {}, 0, {}, 0, 0, 2},
    {"brcs_not_taken", {Branch(BRBS, 0, -1)}, {}, 0, {}, 0, 1, 1},

    // Skips: 1 cycle, 2 over a one-word instruction, 3 over a two-word one.
    {"cpse_no_skip", {Rr(CPSE, 1, 2), NOP}, {{1, 1}, {2, 2}}, 0, {}, 0, 1, 1},
    {"cpse_skip_one", {Rr(CPSE, 1, 2), NOP}, {{1, 2}, {2, 2}}, 0, {}, 0, 2, 2},
    {"cpse_skip_lds", {Rr(CPSE, 1, 2), One(LDS, 0), 0x0060}, {{1, 2}, {2, 2}}, 0, {}, 0, 3, 3},
    {"sbrc_skip", {BitReg(SBRC, 5, 2), NOP}, {{5, 0xFB}}, 0, {}, 0, 2, 2},
    {"sbrs_no_skip", {BitReg(SBRS, 5, 2), NOP}, {{5, 0xFB}}, 0, {}, 0, 1, 1},
    {"sbis_skip", {BitIo(SBIS, 0x18, 1), NOP}, {{0x38, 0x02}}, 0, {}, 0, 2, 2},
    {"sbic_no_skip", {BitIo(SBIC, 0x18, 1), NOP}, {{0x38, 0x02}}, 0, {}, 0, 1, 1},

    // Loads and stores: two cycles each; LPM three.
    {"ld_x", {One(LD_X, 0)}, {{26, 0x60}, {27, 0}, {0x60, 0xAB}}, 0, {{0, 0xAB}}, 0, 1, 2},
    {"ld_x_postinc",
     {One(LD_XP, 0)},
     {{26, 0xFF}, {27, 0}, {0xFF, 0xAB}},
     0,
     {{0, 0xAB}, {26, 0}, {27, 1}},
     0,
     1,
     2},
    {"ld_x_predec",
     {One(LD_MX, 1)},
     {{26, 0x00}, {27, 1}, {0xFF, 0xCD}},
     0,
     {{1, 0xCD}, {26, 0xFF}, {27, 0}},
     0,
     1,
     2},
    {"ld_y_postinc",
     {One(LD_YP, 2)},
     {{28, 0x61}, {29, 0}, {0x61, 0x11}},
     0,
     {{2, 0x11}, {28, 0x62}},
     0,
     1,
     2},
    {"ld_z_predec",
     {One(LD_MZ, 2)},
     {{30, 0x62}, {31, 0}, {0x61, 0x22}},
     0,
     {{2, 0x22}, {30, 0x61}},
     0,
     1,
     2},
    {"ldd_z_q63",
     {Disp(LDD_Z, 3, 63)},
     {{30, 0x60}, {31, 0}, {0x9F, 0x33}},
     0,
     {{3, 0x33}},
     0,
     1,
     2},
    {"ldd_y_register", {Disp(LDD_Y, 3, 1)}, {{28, 4}, {29, 0}, {5, 0x44}}, 0, {{3, 0x44}}, 0, 1, 2},
    {"st_x", {One(ST_X, 7)}, {{7, 0x5A}, {26, 0x5F}, {27, 2}}, 0, {{0x25F, 0x5A}}, 0, 1, 2},
    {"st_y_predec",
     {One(ST_MY, 7)},
     {{7, 0x5A}, {28, 0x61}, {29, 0}},
     0,
     {{0x60, 0x5A}, {28, 0x60}},
     0,
     1,
     2},
    {"st_z_postinc",
     {One(ST_ZP, 7)},
     {{7, 0x5A}, {30, 0x60}, {31, 0}},
     0,
     {{0x60, 0x5A}, {30, 0x61}},
     0,
     1,
     2},
    {"std_y_q", {Disp(STD_Y, 9, 10)}, {{9, 0x99}, {28, 0x60}, {29, 0}}, 0, {{0x6A, 0x99}}, 0, 1, 2},
    {"std_z_to_io_sreg", {Disp(STD_Z, 9, 0)}, {{9, 0x03}, {30, 0x5F}, {31, 0}}, 0, {}, C | Z, 1, 2},
    {"st_past_sram_ignored",
     {One(ST_X, 7)},
     {{7, 0x5A}, {26, 0x60}, {27, 2}},
     0,
     {{0x260, 0}},
     0,
     1,
     2},
    {"lds", {One(LDS, 4), 0x0070}, {{0x70, 0x42}}, 0, {{4, 0x42}}, 0, 2, 2},
    {"sts", {One(STS, 4), 0x0070}, {{4, 0x42}}, 0, {{0x70, 0x42}}, 0, 2, 2},
    {"push", {One(PUSH, 3)}, {{3, 0x77}}, 0, {{0x25F, 0x77}}, 0, 1, 2, 0x25F, 0x25E},
    {"pop", {One(POP, 3)}, {{0x25F, 0x77}}, 0, {{3, 0x77}}, 0, 1, 2, 0x25E, 0x25F},
    {"lpm_high_byte", {LPM, 0xBEEF}, {{30, 3}, {31, 0}}, 0, {{0, 0xBE}}, 0, 1, 3},
    {"lpm_low_byte", {LPM, 0xBEEF}, {{30, 2}, {31, 0}}, 0, {{0, 0xEF}}, 0, 1, 3},

    // I/O: IN/OUT one cycle, SBI/CBI two; SREG and SP are I/O registers.
    {"out_sreg", {Io(OUT, 16, 0x3F)}, {{16, 0x81}}, 0, {}, I | C, 1, 1},
    {"in_sph_spl", {Io(IN, 16, 0x3E), Io(IN, 17, 0x3D)}, {}, 0, {{16, 0x02}}, 0, 1, 1},
    {"out_spl_2323",
     {Io(OUT, 16, 0x3D)},
     {{16, 0xDF}},
     0,
     {},
     0,
     1,
     1,
     0,
     0xDF,
     AvrModel::At90S2323},
    {"out_sph_absent_2323",
     {Io(OUT, 16, 0x3E)},
     {{16, 0x01}},
     0,
     {},
     0,
     1,
     1,
     0x10,
     0x10,
     AvrModel::At90S2323},
    {"sbi_ddrb", {BitIo(SBI, 0x17, 1)}, {{0x37, 0x01}}, 0, {{0x37, 0x03}}, 0, 1, 2},
    {"cbi_ddrb", {BitIo(CBI, 0x17, 0)}, {{0x37, 0x03}}, 0, {{0x37, 0x02}}, 0, 1, 2},

    // Not in the AT90S family: executed as a one-cycle no-operation.
    {"mul_absent", {Rr(MUL, 1, 2)}, {{1, 3}, {2, 4}}, 0, {{0, 0}, {1, 3}}, 0, 1, 1},
};

void PrintTo(const InsnCase& c, std::ostream* os) {
  *os << c.name;
}

class Instruction : public ::testing::TestWithParam<InsnCase> {};

TEST_P(Instruction, MatchesTheManual) {
  const InsnCase& c = GetParam();
  AvrCore core(c.model, c.code);
  core.setSp(c.spBefore);
  for (const Cell& cell : c.before) core.writeData(cell.addr, cell.value);
  core.setSreg(c.sregBefore);
  const uint64_t before = core.cycle();

  EXPECT_EQ(core.step(), c.cycles);
  EXPECT_EQ(core.cycle() - before, c.cycles);
  EXPECT_EQ(core.pc(), c.pcAfter);
  EXPECT_EQ(core.sreg(), c.sregAfter) << "SREG";
  EXPECT_EQ(core.sp(), c.spAfter) << "SP";
  for (const Cell& cell : c.after) {
    EXPECT_EQ(core.readData(cell.addr), cell.value) << "data address 0x" << std::hex << cell.addr;
  }
}

INSTANTIATE_TEST_SUITE_P(AvrCore, Instruction, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Unwritten flash and undefined words are counted, so a corrupted program shows up.
TEST(AvrCoreRun, ErasedFlashIsCountedAsUndefined) {
  AvrCore core(AvrModel::At90S8515, {});
  core.run(10);
  EXPECT_EQ(core.pc(), 10u);
  EXPECT_EQ(core.undefinedOps(), 10u);
}

// A delay loop run at once by run() ends in the state and at the cycle of stepping it.
TEST(AvrCoreRun, DelayLoopMatchesStepping) {
  for (uint8_t count : {uint8_t(1), uint8_t(2), uint8_t(119), uint8_t(0)}) {
    const std::vector<uint16_t> code = {Imm(LDI, 19, count), One(DEC, 19), Branch(BRBC, 1, -2),
                                        Imm(LDI, 20, 1)};
    AvrCore stepped(AvrModel::At90S8515, code), batched(AvrModel::At90S8515, code);
    stepped.setSreg(S | V | N | C);
    batched.setSreg(S | V | N | C);
    while (stepped.pc() != 3) stepped.step();
    batched.run(2);  // the LDI, then the whole loop
    EXPECT_EQ(batched.pc(), 3u) << int(count);
    EXPECT_EQ(batched.cycle(), stepped.cycle()) << int(count);
    EXPECT_EQ(batched.instructions(), stepped.instructions()) << int(count);
    EXPECT_EQ(batched.sreg(), stepped.sreg()) << int(count);
    EXPECT_EQ(batched.reg(19), 0);
    EXPECT_EQ(batched.cycle(), 1u + 3u * (count ? count : 256u) - 1u);
  }
}

// Any flash content is safe to run: random words (stack and pointers anywhere, jumps
// anywhere) stay inside the core's memories on every model.
TEST(AvrCoreRun, RandomProgramsStayInBounds) {
  for (AvrModel model : {AvrModel::At90S2323, AvrModel::At90S8515}) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
      std::vector<uint16_t> code(4096);
      uint32_t x = seed;
      for (auto& w : code) {
        x = x * 1664525u + 1013904223u;
        w = uint16_t(x >> 16);
      }
      AvrCore core(model, code);
      core.run(20000);
      EXPECT_LT(core.pc(), InfoOf(model).flashWords);
      EXPECT_GE(core.cycle(), 20000u);
    }
  }
}

}  // namespace
}  // namespace tarvik::sim::avr
