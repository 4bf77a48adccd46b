// What the main window reaches outside itself, handed in by its constructor so tests can put
// in a fake engine, a full disk, an undeletable installer or an exit that returns.
#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/TDownloadControl.h"
#include "engine/uConsts.h"
#include "shell/TInstallerLaunch.h"
#include "ui/TDialogs.h"

class QWidget;

namespace fetchwell {

struct TForm1Seams {
  // Starts a download manager (the program passes NewDownloadManager). Empty or throwing:
  // the start fails quietly, as an error while creating the manager does.
  TDownloadFactory DownloadFactory;
  std::shared_ptr<TDialogs> Dialogs;
  // Creates each missing folder level of path; reports nothing.
  std::function<void(const std::string& path)> ForceFolders;
  // Free bytes that this user can write on path's volume; 0 when that cannot be told.
  std::function<int64_t(const std::string& path)> GetDiskFree;
  std::function<bool(const std::string& path)> FileExists;       // a regular file
  std::function<bool(const std::string& path)> DirectoryExists;  // a directory
  // True when the file is gone afterwards.
  std::function<bool(const std::string& path)> RemoveFile;
  // True while a top-level window with exactly this title is open.
  std::function<bool(const std::string& title)> WindowExists;
  // Ends the process at once; tests record the code and return.
  std::function<void(int code)> ExitProcess;
  // Seconds since the epoch; shown in local time.
  std::function<std::time_t()> Now;
  // The embedded page under the top of the window (a web view, or a placeholder).
  std::function<QWidget*(QWidget* parent)> MakePageView;
  // The download record file.
  std::string RecordPath;
  // The locale's decimal separator for the size, rate and percentage texts.
  QString DecimalSeparator;
  // The places the start-up search looks at, in order; item 0 is never examined.
  std::function<std::vector<std::string>()> DriveList;
  // Sends the completion report's GET and waits at most timeout; never throws.
  std::function<bool(const std::string& url, std::chrono::milliseconds timeout)> SendReport;
  std::string ReportHost;  // host[:port] of the report endpoint
  std::chrono::milliseconds ReportTimeout{0};
  // Finding the installer's window and starting the installer; the window fills in the rest.
  TLaunchHooks LaunchHooks;
  // What a finished installer must match before it is started.
  TTarget InstallerTarget;
  // Completes a finish that a stop broke off (given the installer's path); may be empty.
  std::function<void(const std::string& installerPath)> RecoverFinish;
};

// The real collaborators, except DownloadFactory, which the program entry sets.
TForm1Seams DefaultSeams();

// "<cache folder>/EF_3.0.0 Downloader.tmp".
std::string DefaultRecordPath();

}  // namespace fetchwell
