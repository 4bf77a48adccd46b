// Start-up discovery of the target folder: the decision alone, without any window, so the
// main window only carries it out.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fetchwell {

// The record file's one section; the window writes its keys, the discovery reads them.
inline constexpr std::string_view RecordSection = "PATH";

// The download statistics kept in the record file.
struct TRecordStats {
  int32_t ElapsedSeconds = 0;  // key "seconds"
  int32_t RunCount = 1;        // key "times"
  std::string StartStamp;      // key "start", "yyyymmddhhnnss"
};

struct TLocateInput {
  uint8_t Mode = 0;                 // 0: full discovery; anything else: finished look at once
  std::string RecordPath;           // the download record file
  std::string EditText;             // the "Save to:" text before discovery
  std::string NowStamp;             // LocalTimeStamp() of now: the default of "start"
  std::vector<std::string> Drives;  // the drive list; item 0 is never examined
  std::function<int64_t(const std::string&)> DiskFree;
  std::function<bool(const std::string&)> FileExists;
  std::function<bool(const std::string&)> DirectoryExists;
  // Completes a finish that a stop broke off in the recorded folder (given the installer's
  // path) before its files are looked at; may be empty.
  std::function<void(const std::string&)> RecoverFinish;
};

enum class TLocateAction {
  ShowFinished,    // ShowFinished (which launches the installer)
  ResumeDownload,  // invoke the Download action without asking
  AskSaveTo,       // ask SaveToQuestion(EditText); Yes: Download action; No: OpenChooser
  OpenChooser,     // enable btnStart, LabeledEdit1 and btnLoad, clWindow, Browse action
};

struct TLocateDecision {
  TLocateAction Action = TLocateAction::OpenChooser;
  std::string EditText;  // the "Save to:" text to show (unchanged when nothing was found)
  // The statistics read from the record file; none when the file is missing (or Mode != 0),
  // and the window then keeps its own.
  std::optional<TRecordStats> Stats;
};

// The discovery: the record's folder (a partial download file there wins over a finished
// installer), else the drive search for an installer in a root or more than TargetFileSize
// bytes free.
TLocateDecision LocateTarget(const TLocateInput& input);

// "Save the target file to default directory:" CR LF folder.
std::string SaveToQuestion(const std::string& folder);

// Local time as "yyyymmddhhnnss".
std::string LocalTimeStamp(std::time_t when);

}  // namespace fetchwell
