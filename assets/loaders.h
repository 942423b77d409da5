// The seven built-in loader images (PIC_L1 … AVR_L4), embedded at build time from
// assets/loaders/*.bin. Each is a run of program words, low byte first, from address 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvik {

// slot: a LoaderSlot (card/catalogue.h), 0..6.
std::span<const uint8_t> LoaderImage(int slot);

}  // namespace tarvik
