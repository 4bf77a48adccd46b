#include "ui/TForm1Seams.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QLabel>
#include <QLocale>
#include <QUrl>

#include "engine/uConsts.h"
#include "platform/TIniFile.h"

#ifdef FETCHWELL_WITH_WEBENGINE
#include <QWebEngineView>
#endif

namespace fetchwell {
namespace {

std::string TrimBlanks(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ')
    ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ')
    --last;
  return text.substr(first, last - first);
}

// The path itself when it exists, else its nearest existing parent folder.
std::string NearestExisting(std::string path) {
  struct stat info {};
  while (!path.empty() && ::stat(path.c_str(), &info) != 0) {
    const size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) return ".";
    path = cut == 0 ? "/" : path.substr(0, cut);
  }
  return path.empty() ? "." : path;
}

QWidget* MakeDefaultPageView(QWidget* parent) {
#ifdef FETCHWELL_WITH_WEBENGINE
  auto* view = new QWebEngineView(parent);
  view->setContextMenuPolicy(Qt::NoContextMenu);  // the page gets no context menu
  view->load(QUrl(QString::fromUtf8(PageUrl().data(), static_cast<int>(PageUrl().size()))));
  return view;
#else
  auto* placeholder = new QLabel(parent);
  placeholder->setAlignment(Qt::AlignCenter);
  placeholder->setFrameShape(QFrame::Box);
  placeholder->setText(QString::fromUtf8(PageUrl().data(), static_cast<int>(PageUrl().size())));
  return placeholder;
#endif
}

}  // namespace

void ForceFoldersOnDisk(const std::string& path) {
  size_t start = path.find('/');
  if (start == std::string::npos) return;  // one piece: never created
  std::string prefix = TrimBlanks(path.substr(0, start));
  while (start != std::string::npos) {
    const size_t next = path.find('/', start + 1);
    const size_t length = next == std::string::npos ? std::string::npos : next - start - 1;
    prefix += "/" + path.substr(start + 1, length);
    if (!IsDirectory(prefix) && ::mkdir(prefix.c_str(), 0777) != 0) return;
    start = next;
  }
}

int64_t DiskFreeOf(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(NearestExisting(path).c_str(), &info) != 0) return 0;
  return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string DefaultRecordPath() {
  return UserCacheFolder() + "/" + std::string(AppTitle) + ".tmp";
}

TForm1Seams DefaultSeams() {
  TForm1Seams seams;
  seams.Dialogs = std::make_shared<TQtDialogs>();
  seams.ForceFolders = ForceFoldersOnDisk;
  seams.GetDiskFree = DiskFreeOf;
  seams.FileExists = IsRegularFile;
  seams.DirectoryExists = IsDirectory;
  seams.RemoveFile = [](const std::string& path) {
    return ::unlink(path.c_str()) == 0 || !IsRegularFile(path);
  };
  seams.WindowExists = [](const std::string&) { return false; };
  seams.ExitProcess = [](int code) { ::_exit(code); };
  seams.Now = [] { return std::time(nullptr); };
  seams.MakePageView = MakeDefaultPageView;
  seams.RecordPath = DefaultRecordPath();
  seams.DecimalSeparator = QLocale::system().decimalPoint();
  return seams;
}

}  // namespace fetchwell
