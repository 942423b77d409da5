// Fuzz target: any bytes as the settings file. Checks the value bound, and that a save of
// what was read reads back to the same settings, also when repeated.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "files/settings.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

size_t CodePoints(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

bool Same(const tarvik::Settings& a, const tarvik::Settings& b) {
  if (a.favourites.size() != b.favourites.size()) return false;
  for (size_t i = 0; i < a.favourites.size(); ++i) {
    const auto &x = a.favourites[i], &y = b.favourites[i];
    if (x.Name != y.Name || x.group.File1 != y.group.File1 || x.group.File2 != y.group.File2 ||
        x.group.File3 != y.group.File3 || x.group.Chip != y.group.Chip)
      return false;
  }
  return a.PortName == b.PortName && a.CheckCardEnable == b.CheckCardEnable &&
         a.CheckCardInvert == b.CheckCardInvert && a.ChipId == b.ChipId && a.AVR_PM == b.AVR_PM &&
         a.AVR_DM == b.AVR_DM && a.AVR_EE == b.AVR_EE && a.PIC == b.PIC && a.PIC_EE == b.PIC_EE &&
         a.EE == b.EE && a.PICFavor == b.PICFavor && a.AVRFavor == b.AVRFavor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tarvik::Settings s = tarvik::ReadSettingsText(text);
  for (const std::string* v : {&s.PortName, &s.ChipId, &s.AVR_PM, &s.AVR_DM, &s.AVR_EE, &s.PIC,
                               &s.PIC_EE, &s.EE, &s.PICFavor, &s.AVRFavor})
    Check(CodePoints(*v) <= 2047);
  for (const auto& f : s.favourites)
    Check(CodePoints(f.Name) <= 2047 && CodePoints(f.group.File1) <= 2047);

  const std::string saved = tarvik::WriteSettingsText(text, s);
  const tarvik::Settings back = tarvik::ReadSettingsText(saved);
  Check(Same(back, s));
  Check(Same(tarvik::ReadSettingsText(tarvik::WriteSettingsText(saved, back)), s));
  return 0;
}
