// The second read of what a workflow is about to destroy: a bit the line flipped in one read
// must not become the firmware that is written back.
#include <algorithm>
#include <array>

#include "ops/operations.h"

namespace tarvik {

namespace {

// Reads that never ask for more than this many memories at once.
constexpr size_t kMaxChecks = 2;

uint16_t UnitAt(const MemImage& m, size_t offset, const ReadCheck& check) {
  if (check.mask > 0xFF) return static_cast<uint16_t>(m.wordAt(offset) & check.mask);
  return offset < m.size() ? m[offset] : kFillByte;
}

// The byte offset of the first unit in which two reads differ, or `check.bytes` when none.
size_t FirstDifference(const MemImage& a, const MemImage& b, const ReadCheck& check) {
  const size_t unit = check.mask > 0xFF ? 2 : 1;
  for (size_t at = 0; at < check.bytes; at += unit) {
    if (UnitAt(a, at, check) != UnitAt(b, at, check)) return at;
  }
  return check.bytes;
}

}  // namespace

bool ConfirmReads(OpContext& c, std::span<const ReadCheck> checks,
                  FunctionRef<bool(std::span<MemImage>)> reread) {
  std::array<MemImage, kMaxChecks> second, third;
  const size_t n = std::min(checks.size(), kMaxChecks);
  if (!reread(std::span(second.data(), n))) return false;
  std::array<bool, kMaxChecks> differ{};
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    differ[i] = FirstDifference(checks[i].first, second[i], checks[i]) < checks[i].bytes;
    any = any || differ[i];
  }
  if (!any) return true;
  if (!reread(std::span(third.data(), n))) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!differ[i]) continue;
    const ReadCheck& check = checks[i];
    if (FirstDifference(check.first, third[i], check) == check.bytes) continue;
    const size_t at = FirstDifference(second[i], third[i], check);
    if (at == check.bytes) {
      // The third read agrees with the second: the first read was the wrong one.
      std::copy(third[i].data(), third[i].data() + check.bytes, check.first.data());
      continue;
    }
    c.cmd.PowerOff();
    c.front.message(std::string("Ошибка сравнения при чтении ") + check.name + " " + Hex4(at) +
                    ":" + Hex4(UnitAt(second[i], at, check)) + "<>" +
                    Hex4(UnitAt(third[i], at, check)) + ". Карточка не изменена.");
    return false;
  }
  return true;
}

}  // namespace tarvik
