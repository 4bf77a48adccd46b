// The demo installer: a deterministic stand-in for the served target file.
//
// A small "#!/bin/sh" script at the front, then seeded pseudo-random padding up to exactly
// DemoFileSize bytes. Every block is computed on its own from its number, so a test or a
// mirror can make any block without the rest of the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/TMemoryStream.h"

namespace fetchwell {

// The demo installer's own name and geometry, whatever file the build is for (a default
// build's target is this file; its blocks are BlockSize long, the last one shorter).
inline constexpr int64_t DemoFileSize = 739053359;
inline constexpr int32_t DemoBlockCount = 705;
inline constexpr std::string_view DemoFileName = "ef_setup_3.0.0.exe";

// The script at the start of block 1. It leaves a dated line in installer-started.log beside
// itself, says so on the terminal, opens a window titled "Setup - Emberfall Online" (the
// default InstallerWindowTitle) where it can, and exits before the shell reaches the padding.
std::string_view DemoInstallerScript();

// The bytes of block blockNo (1..DemoBlockCount) of the demo installer; out is resized to the
// block's length. Throws std::out_of_range for any other number.
void DemoBlock(int32_t blockNo, std::vector<uint8_t>& out);
// The same into a stream: its content becomes exactly the block, positioned at its end.
void DemoBlock(int32_t blockNo, TMemoryStream& out);

// Writes the whole demo installer (DemoFileSize bytes) to path, made executable for its
// owner. Throws std::runtime_error naming the path and the reason on any failure.
void WriteDemoInstaller(const std::string& path);

}  // namespace fetchwell
