// The folder chooser, offscreen, with scripted message and input boxes.
#include <QAction>
#include <QDir>
#include <QFileSystemModel>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <deque>

#include "engine/uConsts.h"
#include "ui/TDialogs.h"
#include "ui/uFolder.h"

namespace fetchwell {
namespace {

// Answers input boxes from a script and records every message.
class TScriptedDialogs final : public TDialogs {
 public:
  // Keeps only the text of each message, so tests compare the messages in the order they were
  // shown.
  void Information(const QString&, const QString& text) override { Messages << text; }
  // Both questions always answer No or Cancel.
  bool AskYesNo(const QString&, const QString&, bool) override { return false; }
  bool AskOkCancel(const QString&, const QString&) override { return false; }
  // Logs each box as "title|prompt|initial" in Inputs, then takes the next scripted answer. An
  // empty script or a null QString cancels; any other text, even blanks, comes back as typed. For
  // example, Answers {"   ", QString()} returns "   " first and then cancels.
  std::optional<QString> InputText(const QString& title, const QString& prompt,
                                   const QString& initial) override {
    Inputs << title + "|" + prompt + "|" + initial;
    if (Answers.empty()) return std::nullopt;
    const QString answer = Answers.front();
    Answers.pop_front();
    if (answer.isNull()) return std::nullopt;
    return answer;
  }

  QStringList Messages;
  QStringList Inputs;
  std::deque<QString> Answers;  // a null text cancels the box
};

}  // namespace

// Each test slot gets a fresh sandbox folder and a fresh form from init(), and cleanup() destroys
// both.
class TForm2Test : public QObject {
  Q_OBJECT

 private slots:
  // The sandbox holds Games/Old and an empty notes.txt, so each test has a folder with one child
  // and a file to select. free_ starts one byte above TargetFileSize, so the space check passes
  // unless a test lowers it.
  void init() {
    sandbox_ = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox_->isValid());
    QVERIFY(QDir(sandbox_->path()).mkpath("Games/Old"));
    QFile file(sandbox_->filePath("notes.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Reassigned in place, so the form made below gets the same member's address as its Dialogs
    // and starts with no answers or records.
    dialogs_ = TScriptedDialogs();
    targets_.clear();
    downloads_ = 0;
    visibleDuringDownload_ = false;
    free_ = TargetFileSize + 1;
    form_ = std::make_unique<TForm2>(MakeHost());
    form_->show();
  }

  // The form goes first, while the sandbox folders its tree shows still exist.
  void cleanup() {
    form_.reset();
    sandbox_.reset();
  }

  void looksAsDesigned() {
    QCOMPARE(form_->windowTitle(), QString("Browse"));
    QCOMPARE(form_->size(), QSize(343, 364));
    QVERIFY(!(form_->windowFlags() & Qt::WindowCloseButtonHint));
    QVERIFY(!(form_->windowFlags() & Qt::WindowSystemMenuHint));
    // "704.82 MB" comes from the host's FormatSize, which gives that text only for TargetFileSize.
    QCOMPARE(form_->Label2->text(),
             QString("Select the folder to save ef_setup_3.0.0.exe(704.82 MB) to:"));
    QCOMPARE(form_->SpeedButton3->text(), QString("New folder"));
    QCOMPARE(form_->SpeedButton1->text(), QString("OK"));
    QCOMPARE(form_->SpeedButton2->text(), QString("Cancel"));
    QCOMPARE(form_->NewFolder1->text(), QString("New Folder"));
    QVERIFY(form_->findChild<QTreeView*>("ShellTreeView1") != nullptr);
  }

  // The form opens at the home directory, and a selection survives hiding and showing.
  // ChosenFolder stays empty because OK was never pressed.
  void opensAtHomeAndKeepsAnEarlierSelection() {
    QCOMPARE(form_->SelectedPath(), QDir::homePath());
    form_->SelectPath(Folder("Games"));
    form_->hide();
    form_->show();
    QCOMPARE(form_->SelectedPath(), Folder("Games"));
    QVERIFY(form_->ChosenFolder().isEmpty());
  }

  // OK with no selection and OK on a file are each refused with "Invalid folder.", and the form
  // stays open.
  void okRefusesWhatIsNoFolder() {
    form_->ShellTreeView1->clearSelection();
    QTest::mouseClick(form_->SpeedButton1, Qt::LeftButton);
    form_->SelectPath(Folder("notes.txt"));
    QCOMPARE(form_->SelectedPath(), Folder("notes.txt"));
    QTest::mouseClick(form_->SpeedButton1, Qt::LeftButton);
    QCOMPARE(dialogs_.Messages, QStringList({"Invalid folder.", "Invalid folder."}));
    ExpectStillOpenWithoutDownload();
  }

  // Free space equal to the target size is refused, so OK needs strictly more. The space is asked
  // for the selected folder itself.
  void okNeedsMoreThanTheTargetSize() {
    free_ = TargetFileSize;
    form_->SelectPath(Folder("Games"));
    QTest::mouseClick(form_->SpeedButton1, Qt::LeftButton);
    QCOMPARE(dialogs_.Messages, QStringList({"Not enough space in target disc."}));
    ExpectStillOpenWithoutDownload();
    QCOMPARE(freeAskedFor_, Folder("Games").toStdString());
  }

  void okHandsTheFolderOverAndStartsTheDownloadBeforeClosing() {
    form_->SelectPath(Folder("Games"));
    QTest::mouseClick(form_->SpeedButton1, Qt::LeftButton);
    QVERIFY(dialogs_.Messages.isEmpty());
    QCOMPARE(targets_, QStringList({Folder("Games")}));
    QCOMPARE(downloads_, 1);
    // RunDownloadAction records visibility when it runs, so this proves the download starts while
    // the form is still shown and the form hides afterwards.
    QVERIFY(visibleDuringDownload_);
    QVERIFY(!form_->isVisible());
    QCOMPARE(form_->result(), int(QDialog::Accepted));
    QCOMPARE(form_->ChosenFolder(), Folder("Games"));
  }

  void cancelClosesAndChangesNothing() {
    form_->SelectPath(Folder("Games"));
    QTest::mouseClick(form_->SpeedButton2, Qt::LeftButton);
    QVERIFY(!form_->isVisible());
    QCOMPARE(form_->result(), int(QDialog::Rejected));
    QVERIFY(targets_.isEmpty());
    QCOMPARE(downloads_, 0);
    QVERIFY(dialogs_.Messages.isEmpty());
  }

  void newFolderCreatesOneLevelAsTyped() {
    form_->SelectPath(Folder("Games"));
    const QModelIndex games = form_->ShellModel->index(Folder("Games"));
    form_->ShellTreeView1->expand(games);
    // The file system model fills in the background. The test waits up to 10 s for Games to list
    // its one child, Old, so the later count of 2 shows the new folder.
    QTRY_COMPARE_WITH_TIMEOUT(form_->ShellModel->rowCount(games), 1, 10000);

    // Blanks around the name are kept. The box opens with an empty initial text, and the selection
    // stays on the parent.
    dialogs_.Answers = {QString(" My Folder ")};
    QTest::mouseClick(form_->SpeedButton3, Qt::LeftButton);
    QCOMPARE(dialogs_.Inputs, QStringList({"New Folder|Folder Name:|"}));
    QVERIFY(dialogs_.Messages.isEmpty());
    QVERIFY(QDir(Folder("Games/ My Folder ")).exists());
    QCOMPARE(form_->SelectedPath(), Folder("Games"));
    QVERIFY(form_->ChosenFolder().isEmpty());
    // The tree shows the new folder under the selected one.
    QTRY_COMPARE_WITH_TIMEOUT(form_->ShellModel->rowCount(games), 2, 10000);
  }

  void newFolderIgnoresABlankOrCancelledAnswer() {
    form_->SelectPath(Folder("Games"));
    // A blank answer and a cancelled box both create nothing and show no message.
    dialogs_.Answers = {QString("   "), QString()};
    form_->NewFolder1->trigger();
    form_->NewFolder1->trigger();
    QCOMPARE(dialogs_.Inputs.size(), 2);
    QVERIFY(dialogs_.Messages.isEmpty());
    QCOMPARE(QDir(Folder("Games")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList({"Old"}));
  }

  void newFolderReportsWhatCannotBeCreated() {
    form_->SelectPath(Folder("Games"));
    // An existing name, a two-level name whose first level is missing, and a name below a file
    // each fail with the same message. The check on Games/missing shows only one level is ever
    // made.
    dialogs_.Answers = {QString("Old"), QString("missing/deeper")};
    form_->NewFolder1->trigger();
    form_->NewFolder1->trigger();
    form_->SelectPath(Folder("notes.txt"));
    dialogs_.Answers = {QString("below a file")};
    form_->NewFolder1->trigger();
    QCOMPARE(dialogs_.Messages, QStringList({"Create faild!", "Create faild!", "Create faild!"}));
    QVERIFY(!QDir(Folder("Games/missing")).exists());
  }

  // With nothing selected, no input box appears; only the folder message is shown.
  void newFolderWithoutASelectionAsksNothing() {
    form_->ShellTreeView1->clearSelection();
    dialogs_.Answers = {QString("anything")};
    form_->NewFolder1->trigger();
    QVERIFY(dialogs_.Inputs.isEmpty());
    QCOMPARE(dialogs_.Messages, QStringList({"Invalid folder."}));
  }

 private:
  // Each host callback records into this test's members. RunDownloadAction also reads form_, so it
  // must only be called while the form exists.
  TFolderHost MakeHost() {
    TFolderHost host;
    host.SetTargetFolder = [this](const std::string& folder) {
      targets_ << QString::fromStdString(folder);
    };
    host.RunDownloadAction = [this] {
      ++downloads_;
      visibleDuringDownload_ = form_->isVisible();
    };
    host.FormatSize = [](int64_t bytes) {
      return bytes == TargetFileSize ? QString("704.82 MB") : QString("?");
    };
    // Keeps the path it was asked for, so a test can check which folder the space was measured on.
    host.DiskFree = [this](const std::string& path) {
      freeAskedFor_ = path;
      return free_;
    };
    host.Dialogs = &dialogs_;
    return host;
  }

  // Gives the absolute path of a name inside this test's sandbox.
  QString Folder(const QString& relative) const { return sandbox_->filePath(relative); }

  void ExpectStillOpenWithoutDownload() {
    QVERIFY(form_->isVisible());
    QVERIFY(targets_.isEmpty());
    QCOMPARE(downloads_, 0);
  }

  std::unique_ptr<QTemporaryDir> sandbox_;
  TScriptedDialogs dialogs_;
  std::unique_ptr<TForm2> form_;
  QStringList targets_;
  int downloads_ = 0;
  bool visibleDuringDownload_ = false;
  int64_t free_ = 0;
  std::string freeAskedFor_;
};

}  // namespace fetchwell

QTEST_MAIN(fetchwell::TForm2Test)
#include "uFolderTest.moc"
