// fetchwell-demo-installer PATH: writes the demo installer that the local demo mirrors serve.
#include <chrono>
#include <cstdio>
#include <exception>

#include "tools/DemoInstaller.h"

int main(int argc, char** argv) {
  // Exits with 2 on wrong usage and 1 with the error text on failure. On success it prints the
  // time measured on the steady clock.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  try {
    const auto start = std::chrono::steady_clock::now();
    fetchwell::WriteDemoInstaller(argv[1]);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("wrote %s in %.2f s\n", argv[1], took.count());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
