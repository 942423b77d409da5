// uDump: the rows of a dump page, built from msWork.
#include "ops/operations.h"
#include "ops/session.h"

namespace tarvik {

void Session::ShowDump(int page) {
  MemImage& work = images_.msWork;
  const size_t size = work.size();
  if (size == 0) return;  // the page keeps what it showed
  // The row count is held in 16 bits, as on the box's side of things: up to 65,520 bytes.
  const uint16_t rounded = static_cast<uint16_t>((size + 15) / 16 * 16);
  std::vector<DumpRow> rows(rounded / 16);
  work.seek(0);
  for (DumpRow& row : rows) {
    const size_t a = work.position();
    uint32_t sum = (a % 256) + (a / 256 % 256);
    row.address = Hex4(static_cast<uint32_t>(a));
    for (int col = 0; col < 16; ++col) {
      uint8_t b = 0;
      if (!work.readByte(b)) break;
      sum += b;
      row.cells[col] = Hex2(b);
      row.text.push_back(static_cast<char>(b));
      ++row.count;
      if (work.position() >= size) break;
    }
    // Cells past `count` stay empty, so a shorter last row shows no bytes of an earlier dump.
    row.sum = Hex2(static_cast<uint8_t>((256 - ((sum + row.count) % 256)) % 256));
  }
  work.seek(size);
  front_.setDumpRows(page, rows);
}

void Session::dumpPage(int page, const MemImage& image, const std::string& caption) {
  images_.msWork.assign(image);
  static constexpr Label kCaptions[] = {Label::Dump1, Label::Dump2, Label::Dump3, Label::Dump4};
  if (page >= 1 && page <= 4) front_.setText(kCaptions[page - 1], caption);
  ShowDump(page);
}

}  // namespace tarvik
