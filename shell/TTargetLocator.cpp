/*
 * Decides at start-up where the target folder is and what the window should do next, touching the
 * file system only through the callbacks in TLocateInput. LocateTarget tries these in order: a
 * nonzero Mode, then the folder named in the record file, then the drive search. When none of them
 * settles it, an empty edit text opens the chooser and any other text asks the save-to question.
 * The record's statistics are returned whenever the record file exists, even when its folder is
 * then passed over.
 */
#include "shell/TTargetLocator.h"

#include "engine/uConsts.h"
#include "platform/TIniFile.h"

namespace fetchwell {

namespace {

// Appends '/' only when it is missing, so "D:/" stays as it is and an empty folder becomes "/".
std::string WithTrailingSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// Missing keys fall back to 0 seconds, 1 run and the caller's stamp of now as the start.
TRecordStats ReadStats(const TIniFile& record, const std::string& nowStamp) {
  TRecordStats stats;
  stats.ElapsedSeconds = record.ReadInteger(RecordSection, "seconds", 0);
  stats.RunCount = record.ReadInteger(RecordSection, "times", 1);
  stats.StartStamp = record.ReadString(RecordSection, "start", nowStamp);
  return stats;
}

// The recorded folder's outcome: resume when a partial download file is there (even beside
// a finished installer), finished when only the installer is; none otherwise.
std::optional<TLocateAction> RecordedFolderOutcome(const TLocateInput& input,
                                                   const std::string& folder) {
  if (folder.empty() || !input.DirectoryExists(folder)) return std::nullopt;
  const std::string installer = folder + "/" + std::string(TargetFileName);
  // Runs before the existence checks, so a finish that a stop broke off is completed first and the
  // checks below see its result.
  if (input.RecoverFinish) input.RecoverFinish(installer);
  // The partial file is checked first, so a partial file next to a finished installer still
  // resumes.
  if (input.FileExists(installer + std::string(PartialSuffix))) {
    return TLocateAction::ResumeDownload;
  }
  if (input.FileExists(installer)) return TLocateAction::ShowFinished;
  return std::nullopt;
}

// The drive search; sets the decision's text when a drive qualifies. True when an installer
// was found in a root, which ends discovery with the finished look.
bool SearchDrives(const TLocateInput& input, TLocateDecision& decision) {
  // Item 0 is skipped. The first drive that either holds the installer in its root or has enough
  // room ends the search, so a roomy drive 1 wins even when drive 2 holds an installer.
  for (size_t i = 1; i < input.Drives.size(); ++i) {
    const std::string root = WithTrailingSlash(input.Drives[i]);
    if (input.FileExists(root + std::string(TargetFileName))) {
      decision.EditText = root;
      return true;
    }
    // The free space must be strictly greater than TargetFileSize; exactly that much does not
    // qualify.
    if (input.DiskFree(root) > TargetFileSize) {
      decision.EditText = root;
      return false;
    }
  }
  return false;
}

}  // namespace

TLocateDecision LocateTarget(const TLocateInput& input) {
  TLocateDecision decision;
  decision.EditText = input.EditText;
  // Any nonzero Mode skips both the record file and the drives, so Stats stays empty.
  if (input.Mode != 0) {
    decision.Action = TLocateAction::ShowFinished;
    return decision;
  }

  if (input.FileExists(input.RecordPath)) {
    const TIniFile record(input.RecordPath);
    const std::string folder = record.ReadString(RecordSection, "path", "");
    decision.Stats = ReadStats(record, input.NowStamp);
    // Stats are already set at this point, so they are kept even when the folder yields no outcome
    // and discovery falls through to the drives.
    if (const auto outcome = RecordedFolderOutcome(input, folder)) {
      decision.Action = *outcome;
      decision.EditText = folder;
      return decision;
    }
  }

  if (SearchDrives(input, decision)) {
    decision.Action = TLocateAction::ShowFinished;
    return decision;
  }
  // EditText here is either the caller's text or the root of a roomy drive chosen by SearchDrives.
  decision.Action =
      decision.EditText.empty() ? TLocateAction::OpenChooser : TLocateAction::AskSaveTo;
  return decision;
}

std::string SaveToQuestion(const std::string& folder) {
  return "Save the target file to default directory:\r\n" + folder;
}

std::string LocalTimeStamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  // "%Y%m%d%H%M%S" gives 14 characters, which with the terminator fit in 16.
  char text[16] = {};
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
  return text;
}

}  // namespace fetchwell
