// The writers' side that meets the operating system: WriteFileAtomically,
// WriteNewFileAtomically, RenameNoReplace, DefaultWriterCalls and LoadWholeFile (declared in
// files/writers.h) are written once per system, in writers_posix.cpp and writers_win32.cpp.
// What both share is here.
#pragma once

#include <string_view>

namespace tarvik {

// Whether a folder entry is one of the temporary copies a save makes beside its target
// `base` (the target's own name): the name, ".tmp-" and six letters and digits.
bool IsTemporaryOf(std::string_view entry, std::string_view base);

}  // namespace tarvik
