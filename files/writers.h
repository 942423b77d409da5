// uFiles, writing side: the PIC image splitter, the PIC HEX writer and the image writer;
// and whole-file reading for the loading actions.
#pragma once

#include <cstdint>
#include <string>

#include "card/image.h"
#include "card/notifier.h"

namespace tarvik {

// Distributes the image the HEX reader built from a PIC file over the three PIC images.
void SplitPicImage(const MemImage& msWork, MemImage& msPIC_PM, MemImage& msPIC_DM,
                   MemImage& msPIC_CF);

// Writes the three PIC images as one Intel HEX file. Written to a temporary file beside the
// target and renamed over it, so a failed save never destroys a good file. On failure shows
// an error naming the file and returns false; the calling workflow stops.
bool SavePicHex(const std::string& fileName, const MemImage& msPIC_PM, const MemImage& msPIC_CF,
                const MemImage& msPIC_DM, Notifier& notifier);

// Writes an image as raw bytes when the name ends in ".bin" (any letter case), else as
// Intel HEX. Same atomic write and failure rule as SavePicHex.
bool SaveImageFile(const std::string& fileName, const MemImage& msWork, Notifier& notifier);

// Reads a whole file into `into` (replacing its content), reading at most `limit` bytes;
// `fileSize` receives the file's real size. False when the file cannot be read.
bool LoadWholeFile(const std::string& fileName, MemImage& into, uint64_t limit,
                   uint64_t& fileSize);

}  // namespace tarvik
