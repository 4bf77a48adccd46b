// A stand-in installer for tests: writes the numbers of the descriptors it was started with
// (one line, ascending) to "<its own path>.fds" and exits.
#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

int main(int, char** argv) {
  std::set<int> open;
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return 1;
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int fd = std::atoi(name.c_str());
    if (fd != dirfd(folder)) open.insert(fd);
  }
  closedir(folder);
  std::string line;
  for (int fd : open) {
    if (!line.empty()) line += ' ';
    line += std::to_string(fd);
  }
  const std::string target = std::string(argv[0]) + ".fds";
  {
    std::ofstream out(target + ".tmp");
    out << line << "\n";
  }
  return std::rename((target + ".tmp").c_str(), target.c_str()) == 0 ? 0 : 1;
}
