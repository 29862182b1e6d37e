#pragma once

#include <string>
#include <vector>

namespace shell::gtk {

// How the backend runs this process; the platform loop holds them and the page context reads
// them.
struct LinuxOptions {
  // False: no single-instance guard (runs under a WebDriver, tests).
  bool unique = true;
  // The web views accept a WebDriver session and leave loading the page to it.
  bool automation = false;
  // The web views composite on a GPU (WebKit's default); false where there is none.
  bool gpu = true;
  // Variables this process set in its own environment: the process a restart becomes decides
  // them again instead of taking them for the user's.
  std::vector<std::string> own_variables;
};

}  // namespace shell::gtk
