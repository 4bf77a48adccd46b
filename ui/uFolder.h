// The folder chooser: a modal dialog in which the user picks, or creates, the folder that the
// target file is saved to. A folder with room is handed to the main window, which starts the
// download there at once.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <functional>
#include <string>

class QFileSystemModel;
class QLabel;
class QMenu;
class QAction;
class QToolButton;
class QTreeView;

namespace fetchwell {

class TDialogs;

// What the chooser needs from the main window.
struct TFolderHost {
  // Puts the folder, as the file system spells it, into the "Save to:" edit (LabeledEdit1).
  std::function<void(const std::string& folder)> SetTargetFolder;
  // The Download action (btnStartClick), run as a click on btnStart would, even when the
  // button is disabled.
  std::function<void()> RunDownloadAction;
  // The main window's size text (704.82 MB for the target file).
  std::function<QString(int64_t bytes)> FormatSize;
  // Free bytes of a folder's volume; GetDiskFree unless a test hands in its own.
  std::function<int64_t(const std::string& path)> DiskFree;
  // Message and input boxes; not owned.
  TDialogs* Dialogs = nullptr;
};

class TForm2 : public QDialog {
  Q_OBJECT

 public:
  explicit TForm2(TFolderHost host, QWidget* parent = nullptr);

  void SetHost(TFolderHost host);

  // The handlers; public so the main window and tests can run them as events do.
  void FormShow();
  void SpeedButton1Click();  // OK
  void SpeedButton2Click();  // Cancel
  void SpeedButton3Click();  // New folder
  void NewFolder1Click();    // the popup's "New Folder"

  // The file-system path of the tree's selected item; empty when nothing is selected.
  QString SelectedPath() const;
  // Selects path in the tree, opening the folders above it.
  void SelectPath(const QString& path);
  const QString& ChosenFolder() const { return ChosenFolder_; }

  QLabel* Label2 = nullptr;
  QTreeView* ShellTreeView1 = nullptr;
  QFileSystemModel* ShellModel = nullptr;
  QToolButton* SpeedButton1 = nullptr;
  QToolButton* SpeedButton2 = nullptr;
  QToolButton* SpeedButton3 = nullptr;
  QMenu* PopupMenu1 = nullptr;
  QAction* NewFolder1 = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void CreateControls();
  void ShowPopupMenu(const QPoint& position);
  void Inform(const QString& text);
  int64_t DiskFree(const QString& path) const;

  TFolderHost host_;
  QString ChosenFolder_;
  bool openedOnce_ = false;
};

}  // namespace fetchwell
