// A question put to the user in a modal dialog of the application.
#pragma once

#include <string>

namespace qlm::platform {

struct Question {
  std::string message;  // the question itself, in bold
  std::string detail;   // a sentence under it
  std::string accept;   // the default button
  std::string cancel;
  // The label of a check box under the texts, off at first; empty: none.
  std::string check;
  // The dialog window's title.
  std::string title;
};

struct Answer {
  bool accepted = false;
  bool checked = false;
};

}  // namespace qlm::platform
