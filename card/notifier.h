// How the lower layers (link, files, operations) reach the user: a plain message box and an
// OK/Cancel question. The window, the command-line front and the tests implement it.
#pragma once

#include <string>

namespace tarvik {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // A plain message box with the text and an OK button. Texts are UTF-8.
  virtual void message(const std::string& text) = 0;
  // A question with OK and Cancel, Cancel being the default button. True only for OK;
  // closing the box counts as Cancel.
  virtual bool question(const std::string& text, const std::string& caption) = 0;
};

}  // namespace tarvik
