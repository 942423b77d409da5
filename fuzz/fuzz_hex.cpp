// Fuzz target: any text through the PIC pre-scan, the HEX reader and the splitter. Checks the
// memory bound and that whatever the reader accepts, our writer writes and the reader reads
// back to the same image.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "files/hex.h"
#include "files/writers.h"

namespace {

class QuietNotifier : public tarvik::Notifier {
 public:
  explicit QuietNotifier(bool answer) : answer_(answer) {}
  void message(const std::string&) override {}
  bool question(const std::string&, const std::string&) override { return answer_; }

 private:
  bool answer_;
};

constexpr size_t kLargestImage = 0xFFFF + 255;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarvik::MemImage;
  MemImage hex;
  hex.assign(data, size);
  const MemImage original = hex;
  // The last byte decides how the checksum question is answered.
  QuietNotifier notifier(size > 0 && (data[size - 1] & 1));

  MemImage pm, dm, cf, work;
  const bool sized = tarvik::SizePicHex(hex, pm, dm, notifier);
  Check(pm.size() <= 0x4000 && dm.size() <= 0x10000 - 0x4200);
  const bool read = tarvik::ReadHexFile(hex, work, notifier);
  Check(work.size() <= kLargestImage);
  Check(hex == original);
  if (sized && read) tarvik::SplitPicImage(work, pm, dm, cf);

  uint16_t word;
  tarvik::HexWord(std::string_view(reinterpret_cast<const char*>(data), size < 6 ? size : 6), word,
                  notifier);

  if (read) {
    std::string text;
    if (tarvik::AppendHexRecords(text, 0, work)) {
      text += ":00000001FF\r\n";
      MemImage again, back;
      again.assign(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      QuietNotifier strict(false);
      Check(tarvik::ReadHexFile(again, back, strict));
      Check(back == work);
    }
  }
  return 0;
}
