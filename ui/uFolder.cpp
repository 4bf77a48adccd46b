/*
 * Folder chooser: a tree of the whole file system from "/", showing folders and files. OK accepts
 * the selection only if it is an existing directory with more free space than the target file
 * needs, then hands it to the host, runs the host's download action and closes. New folder, from
 * the button or the right-click menu, creates one level under the selected item. Each host
 * callback is optional and checked before use, and the first showing opens the tree at the user's
 * home.
 */
#include "ui/uFolder.h"

#include <sys/stat.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QToolButton>
#include <QTreeView>

#include "engine/uConsts.h"
#include "platform/TFileSystem.h"
#include "ui/TDesignerFont.h"
#include "ui/TDialogs.h"

namespace fetchwell {

namespace {

// The tree's paths are text: UTF-8 gives back the bytes of every name it can show (Qt does
// not list a name that is not valid UTF-8).
std::string LocalPath(const QString& path) {
  return QFile::encodeName(path).toStdString();
}

QToolButton* MakeFlatButton(QWidget* parent, const char* name, const QString& text,
                            const QRect& geometry) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setText(text);
  button->setAutoRaise(true);
  button->setGeometry(geometry);
  return button;
}

}  // namespace

// CustomizeWindowHint with only WindowTitleHint gives a title bar without close or minimize
// buttons, so OK and Cancel close it.
TForm2::TForm2(TFolderHost host, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      host_(std::move(host)) {
  setObjectName("Form2");
  setWindowTitle("Browse");
  setModal(true);
  setFixedSize(343, 364);
  setFont(DesignerFont(kWindowFontPixels));
  CreateControls();
}

// Replaces every callback at once; later showings and clicks use the new host.
void TForm2::SetHost(TFolderHost host) {
  host_ = std::move(host);
}

void TForm2::CreateControls() {
  Label2 = new QLabel(this);
  Label2->setObjectName("Label2");
  Label2->move(16, 16);

  ShellModel = new QFileSystemModel(this);
  ShellModel->setObjectName("ShellModel");
  ShellModel->setFilter(QDir::AllDirs | QDir::Files | QDir::NoDotAndDotDot);
  // Starts the model at the root so index() can reach any absolute path.
  ShellModel->setRootPath("/");

  ShellTreeView1 = new QTreeView(this);
  ShellTreeView1->setObjectName("ShellTreeView1");
  ShellTreeView1->setGeometry(15, 40, 306, 273);
  ShellTreeView1->setModel(ShellModel);
  ShellTreeView1->setIndentation(19);
  ShellTreeView1->setHeaderHidden(true);
  // Column 0 is the name; size, type and date columns are hidden.
  for (int column = 1; column < ShellModel->columnCount(); ++column) {
    ShellTreeView1->hideColumn(column);
  }
  ShellTreeView1->setSelectionMode(QAbstractItemView::SingleSelection);
  // A custom menu lets a right-click select the item under it first.
  ShellTreeView1->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(ShellTreeView1, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& position) { ShowPopupMenu(position); });

  SpeedButton3 = MakeFlatButton(this, "SpeedButton3", "New folder", QRect(24, 328, 65, 22));
  SpeedButton1 = MakeFlatButton(this, "SpeedButton1", "OK", QRect(192, 328, 57, 22));
  SpeedButton2 = MakeFlatButton(this, "SpeedButton2", "Cancel", QRect(264, 328, 57, 22));
  connect(SpeedButton1, &QToolButton::clicked, this, [this] { SpeedButton1Click(); });
  connect(SpeedButton2, &QToolButton::clicked, this, [this] { SpeedButton2Click(); });
  connect(SpeedButton3, &QToolButton::clicked, this, [this] { SpeedButton3Click(); });

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  NewFolder1 = PopupMenu1->addAction("New Folder");
  NewFolder1->setObjectName("NewFolder1");
  connect(NewFolder1, &QAction::triggered, this, [this] { NewFolder1Click(); });

  ShellTreeView1->setFocus();
}

void TForm2::showEvent(QShowEvent* event) {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // Centred on the primary screen at every showing, before FormShow runs.
    move(screen->availableGeometry().center() - rect().center());
  }
  FormShow();
  QDialog::showEvent(event);
}

void TForm2::FormShow() {
  ChosenFolder_.clear();
  // Without FormatSize the parentheses in the label stay empty.
  const QString size = host_.FormatSize ? host_.FormatSize(TargetFileSize) : QString();
  Label2->setText("Select the folder to save ef_setup_3.0.0.exe(" + size + ") to:");
  Label2->adjustSize();
  // The model watches the folders it has read, so created and removed folders show as they
  // are now, and a selection from an earlier showing stays while its item exists. The first
  // showing opens the tree at the user's home.
  if (!openedOnce_) {
    // Set before selecting, so later showings keep whatever is selected.
    openedOnce_ = true;
    SelectPath(QDir::homePath());
  }
}

QString TForm2::SelectedPath() const {
  const QModelIndexList selected = ShellTreeView1->selectionModel()->selectedRows();
  if (selected.isEmpty()) return QString();
  return ShellModel->filePath(selected.first());
}

void TForm2::SelectPath(const QString& path) {
  const QModelIndex index = ShellModel->index(path);
  // A path the model cannot index leaves the selection unchanged.
  if (!index.isValid()) return;
  // Every ancestor is expanded so the selected row is visible.
  for (QModelIndex above = index.parent(); above.isValid(); above = above.parent()) {
    ShellTreeView1->expand(above);
  }
  ShellTreeView1->setCurrentIndex(index);
  ShellTreeView1->scrollTo(index);
}

void TForm2::SpeedButton1Click() {
  // Stored even when the checks below refuse it.
  ChosenFolder_ = SelectedPath();
  if (!DirectoryExists(LocalPath(ChosenFolder_))) {
    Inform("Invalid folder.");
    return;
  }
  // Free space must strictly exceed the file size: with a 100-byte file, 100 free bytes is
  // refused; a volume whose free space reads as 0 is refused too.
  if (DiskFree(ChosenFolder_) <= TargetFileSize) {
    Inform("Not enough space in target disc.");
    return;
  }
  if (host_.SetTargetFolder) host_.SetTargetFolder(LocalPath(ChosenFolder_));
  // The Download action runs, and may show its own messages, while the dialog is still up.
  if (host_.RunDownloadAction) host_.RunDownloadAction();
  // Closing comes last, so exec() in the window returns only after the download action.
  accept();
}

void TForm2::SpeedButton2Click() {
  reject();
}

void TForm2::SpeedButton3Click() {
  // The button and the menu item share one path.
  NewFolder1->trigger();
}

void TForm2::NewFolder1Click() {
  const QString selected = SelectedPath();
  // Without a selected folder there is no parent to create in.
  if (selected.isEmpty()) {
    Inform("Invalid folder.");
    return;
  }
  if (host_.Dialogs == nullptr) return;
  const std::optional<QString> answer =
      host_.Dialogs->InputText("New Folder", "Folder Name:", QString());
  // A cancelled or blank name does nothing.
  if (!answer || answer->trimmed().isEmpty()) return;
  const QString newPath = selected + "/" + *answer;
  // One level only; the model shows the new folder under the selected item by itself.
  if (mkdir(LocalPath(newPath).c_str(), 0777) != 0) Inform("Create faild!");
}

void TForm2::ShowPopupMenu(const QPoint& position) {
  const QModelIndex index = ShellTreeView1->indexAt(position);
  // A click on empty space keeps the current selection, and the menu still opens.
  if (index.isValid()) ShellTreeView1->setCurrentIndex(index);
  // The position is in viewport coordinates and must be mapped to screen coordinates for the
  // popup.
  PopupMenu1->popup(ShellTreeView1->viewport()->mapToGlobal(position));
}

void TForm2::Inform(const QString& text) {
  // Without Dialogs the message is dropped.
  if (host_.Dialogs != nullptr) {
    host_.Dialogs->Information(QString::fromUtf8(AppTitle.data(), AppTitle.size()), text);
  }
}

int64_t TForm2::DiskFree(const QString& path) const {
  const std::string local = LocalPath(path);
  // Falls back to the platform's GetDiskFree when the host gives none.
  return host_.DiskFree ? host_.DiskFree(local) : GetDiskFree(local);
}

}  // namespace fetchwell
