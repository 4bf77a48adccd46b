// The download record: where the current download goes and three statistics of it, in a
// private ini file of the user's cache folder.
#include <QFileInfo>

#include "engine/uConsts.h"
#include "platform/TIniFile.h"
#include "ui/uMain.h"

namespace fetchwell {
namespace {

constexpr std::string_view kSection = "PATH";

std::string FolderOf(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

}  // namespace

void TForm1::SaveRecordValue(const std::string& key, const std::string& value) {
  const std::string& path = seams_.RecordPath;
  try {
    if (!MakePrivateFolders(FolderOf(path))) {
      throw TIniWriteError("Unable to write to " + path + ": its folder cannot be created");
    }
    TIniFile(path).WriteString(kSection, key, value);
  } catch (const std::exception& error) {
    // The download and the exit go on without the record; say so once, not at every write.
    if (recordFailureTold_) return;
    recordFailureTold_ = true;
    Inform(QString::fromUtf8(AppTitle.data(), AppTitle.size()),
           QString::fromStdString(std::string("The download record could not be saved. ") +
                                  error.what() +
                                  ". The download goes on, but its folder and statistics "
                                  "will not be remembered."));
  }
}

std::optional<std::string> TForm1::LoadRecord() {
  const std::string& path = seams_.RecordPath;
  if (!QFileInfo::exists(QString::fromStdString(path))) return std::nullopt;
  const TIniFile record(path);
  std::string folder = record.ReadString(kSection, "path", std::string());
  state_.ElapsedSeconds = record.ReadInteger(kSection, "seconds", 0);
  state_.RunCount = record.ReadInteger(kSection, "times", 1);
  state_.StartStamp = record.ReadString(kSection, "start", NowStamp());
  return folder;
}

void TForm1::DeleteRecord() {
  std::remove(seams_.RecordPath.c_str());
}

}  // namespace fetchwell
