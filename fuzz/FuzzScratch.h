// A private scratch folder for fuzz targets that must hand their input to code reading files.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace fetchwell::fuzz {

// One folder per process, removed at exit; each input is written to the same file in it.
inline const std::string& ScratchFolder() {
  static const std::string folder = [] {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/fetchwell-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    static const std::string removeAtExit = pattern;
    atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removeAtExit, ignored);
    });
    return pattern;
  }();
  return folder;
}

// Replaces the file at path with exactly the given bytes; aborts when it cannot.
inline void WriteScratchFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr || (size > 0 && fwrite(data, 1, size, out) != size) || fclose(out) != 0) {
    perror(path.c_str());
    abort();
  }
}

// Stops the run as a crash so that the fuzzer keeps the input that broke a promise.
#define FUZZ_EXPECT(condition)                                                        \
  do {                                                                                \
    if (!(condition)) {                                                               \
      fprintf(stderr, "%s:%d: broken promise: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                        \
    }                                                                                 \
  } while (false)

}  // namespace fetchwell::fuzz
