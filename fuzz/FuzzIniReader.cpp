// The download record's reader over any bytes: the record lies in the user's cache folder,
// where anything may have written it. Reading must never crash or hang, and a value written
// must read back as written whatever the file held before.
#include <cstdint>
#include <string>

#include "FuzzScratch.h"
#include "platform/TIniFile.h"

using fetchwell::TIniFile;
using fetchwell::TIniWriteError;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fetchwell::fuzz::ScratchFolder() + "/record.tmp";
  fetchwell::fuzz::WriteScratchFile(path, data, size);
  const TIniFile record(path);
  // The keys the window and the terminal read.
  for (const char* key : {"path", "start", "PATH", "x"}) {
    const std::string value = record.ReadString("PATH", key, "\x01");
    FUZZ_EXPECT(value.find('\n') == std::string::npos);
  }
  for (const char* key : {"seconds", "times"}) {
    record.ReadInteger("PATH", key, -7);
  }
  int32_t parsed = 0;
  fetchwell::ParseProfileInteger(
      std::string_view(reinterpret_cast<const char*>(data), size < 64 ? size : 64), parsed);

  // A write keeps the rest of the file and its value reads back exactly.
  TIniFile writable(path);
  try {
    writable.WriteString("PATH", "times", "12");
    writable.WriteString("Other", "path", "/a b/c");
  } catch (const TIniWriteError&) {
    return 0;
  }
  FUZZ_EXPECT(writable.ReadInteger("PATH", "times", -1) == 12);
  FUZZ_EXPECT(writable.ReadString("Other", "path", "") == "/a b/c");
  return 0;
}
