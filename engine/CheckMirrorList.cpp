// Run by CMake at configure time on FETCHWELL_MIRRORS, compiled with engine/uMirrorUrl.cpp:
// the built-in list obeys the same rule as fetchwell-cli's --mirror.
//   CheckMirrorList FILE   (one URL per line; prints each refused URL with the reason)
#include <fstream>
#include <iostream>
#include <string>

#include "engine/uMirrorUrl.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream list(argv[1]);
  if (!list) return 2;
  int refused = 0;
  for (std::string url; std::getline(list, url);) {
    std::string why;
    if (!fetchwell::IsMirrorUrl(url, &why)) {
      std::cout << "  \"" << url << "\": " << why << "\n";
      ++refused;
    }
  }
  return refused == 0 ? 0 : 1;
}
