// The download record: where the current download goes and three statistics of it, in a
// private ini file of the user's cache folder. The start-up search reads it back.
#include <cstdio>

#include "engine/uConsts.h"
#include "platform/TIniFile.h"
#include "shell/TTargetLocator.h"
#include "ui/uMain.h"

namespace fetchwell {
namespace {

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
    TIniFile(path).WriteString(RecordSection, key, value);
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

void TForm1::DeleteRecord() {
  std::remove(seams_.RecordPath.c_str());
}

}  // namespace fetchwell
