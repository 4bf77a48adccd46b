// The main window as it appears: controls, texts, layout and the start-up tick.
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <algorithm>

#include "engine/uFormat.h"

#include "tests/ui/TUiFixture.h"

namespace fetchwell::test {
namespace {

using TForm1LookTest = TForm1Test;

// Before the first tick of Timer2, Download stays disabled and both timers already have their
// one-second interval, though only Timer2 is running.
TEST_F(TForm1LookTest, StartLookShowsTheCountersAtZeroAndWaitsForTheStartUpSearch) {
  TForm1& form = Form();
  EXPECT_EQ(form.windowTitle(), "EF_3.0.0 Downloader");
  EXPECT_EQ(form.lbSize->text(), "0 KB/ 704.82 MB");
  EXPECT_EQ(form.lbFileName->text(), "ef_setup_3.0.0.exe");
  EXPECT_EQ(form.lbPercent->text(), "0.0 %");
  EXPECT_EQ(form.lbSpeeds->text(), "0 KB/S");
  EXPECT_EQ(form.lbTime->text(), "");
  EXPECT_EQ(form.btnStart->text(), "Download");
  EXPECT_FALSE(form.btnStart->isEnabled());
  EXPECT_FALSE(form.lblReDownload->isEnabled());
  EXPECT_TRUE(form.btnLoad->isEnabled());
  EXPECT_TRUE(form.LabeledEdit1->isEnabled());
  EXPECT_EQ(form.LabeledEdit1->text(), "");
  EXPECT_TRUE(form.lbinfo->isHidden());
  EXPECT_EQ(form.ProgressBar11->minimum(), 0);
  EXPECT_EQ(form.ProgressBar11->maximum(), 10000);
  EXPECT_EQ(form.ProgressBar11->value(), 0);
  EXPECT_TRUE(form.Timer2->isActive());
  EXPECT_EQ(form.Timer2->interval(), 1000);
  EXPECT_FALSE(form.Timer1->isActive());
  EXPECT_EQ(form.Timer1->interval(), 1000);
  EXPECT_EQ(State().DownloadState, dsIdle);
  EXPECT_FALSE(State().AutoStartDone);
  EXPECT_EQ(State().RunCount, 1);
  EXPECT_EQ(State().ElapsedSeconds, 0);
  EXPECT_EQ(State().StartStamp, "");
  EXPECT_TRUE(dialogs_->Asked.empty());
}

// StartUp drives the first Timer2 tick; Timer2 being inactive afterwards is what keeps the
// start-up search from running again on later ticks.
TEST_F(TForm1LookTest, FirstTickOfTimer2RunsTheStartUpSearchOnce) {
  StartUp();
  EXPECT_TRUE(State().AutoStartDone);
  EXPECT_FALSE(Form().Timer2->isActive());
  EXPECT_TRUE(Form().btnStart->isEnabled());
  EXPECT_EQ(State().DownloadState, dsIdle);
}

TEST_F(TForm1LookTest, EveryControlCarriesItsDesignerName) {
  TForm1& form = Form();
  for (const char* name :
       {"WebBrowser1",    "Label8",        "lbSize",    "Label4",        "lbSpeeds", "Label1",
        "lbTime",         "ProgressBar11", "lbPercent", "lbinfo",        "Label7",   "lbFileName",
        "Label2",         "LabeledEdit1",  "btnLoad",   "lblReDownload", "btnStart", "Button1",
        "DriveComboBox1", "Timer1",        "Timer2"}) {
    // findChild matches by objectName and searches all descendants by default, so a control nested
    // in a layout still counts; the name is streamed so a failure says which one is missing.
    EXPECT_NE(form.findChild<QObject*>(name), nullptr) << name;
  }
  EXPECT_EQ(form.Label8->text(), "Downloaded:");
  EXPECT_EQ(form.Label4->text(), "Speed:");
  EXPECT_EQ(form.Label1->text(), "Estimated time:");
  EXPECT_EQ(form.Label7->text(), "File name: ");
  EXPECT_EQ(form.Label2->text(), "Save to:  ");
  EXPECT_EQ(form.btnLoad->text(), "Browse...");
  EXPECT_EQ(form.lblReDownload->text(), "Restart Download");
  EXPECT_EQ(form.Button1->text(), "Exit");
  EXPECT_TRUE(form.DriveComboBox1->isHidden());
}

TEST_F(TForm1LookTest, FixedClientAreaWithoutMaximiseAndTheStatusPanelOverTheBar) {
  TForm1& form = Form();
  EXPECT_EQ(form.size(), QSize(566, 369));
  // Equal minimum and maximum sizes make the window fixed-size, which together with the missing
  // maximise hint keeps the layout checked below exact.
  EXPECT_EQ(form.minimumSize(), form.maximumSize());
  EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(form.windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_EQ(form.WebBrowser1->geometry(), QRect(8, 8, 550, 200));
  EXPECT_EQ(form.ProgressBar11->geometry(), QRect(8, 248, 490, 25));
  EXPECT_EQ(form.lbPercent->pos(), QPoint(501, 250));
  EXPECT_EQ(form.lbinfo->geometry(), QRect(8, 248, 545, 25));
  EXPECT_EQ(form.LabeledEdit1->width(), 417);
  // Everything lies inside the client area.
  for (QWidget* child : form.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    // Hidden children such as DriveComboBox1 and the start-up lbinfo are skipped, so the check
    // covers only what is drawn.
    if (child->isHidden()) continue;
    // form.rect() starts at (0, 0) and child geometry is in the form's coordinates, so containment
    // means no visible child is clipped.
    EXPECT_TRUE(form.rect().contains(child->geometry())) << child->objectName().toStdString();
  }
}

TEST_F(TForm1LookTest, ColoursAndFontsOfTheDesigner) {
  TForm1& form = Form();
  const QColor maroon(128, 0, 0);
  EXPECT_EQ(form.lbPercent->palette().color(QPalette::Active, QPalette::WindowText), maroon);
  EXPECT_EQ(form.lbPercent->font().pixelSize(), 15);
  EXPECT_EQ(form.lbinfo->palette().color(QPalette::Active, QPalette::WindowText), maroon);
  EXPECT_TRUE(form.lbinfo->font().bold());
  EXPECT_EQ(form.lbinfo->font().pixelSize(), 13);
  EXPECT_EQ(form.lbinfo->alignment(), Qt::AlignCenter);
  EXPECT_EQ(form.lblReDownload->palette().color(QPalette::Active, QPalette::WindowText),
            QColor(0, 128, 192));
  EXPECT_TRUE(form.lblReDownload->font().underline());
  EXPECT_EQ(form.lblReDownload->cursor().shape(), Qt::PointingHandCursor);
  // QList::value(0) yields an empty string when there are no families, so a missing font makes
  // this check fail instead of crashing.
  EXPECT_EQ(form.font().families().value(0), "MS Sans Serif");
  EXPECT_EQ(form.font().pixelSize(), 11);
  EXPECT_EQ(form.lbSize->font().pixelSize(), 12);
}

TEST_F(TForm1LookTest, CommaLocaleShowsCommaDecimals) {
  // The separator seam is set before any text is read, and both the initial size label and
  // FormatSize must use it.
  seams_.DecimalSeparator = ",";
  EXPECT_EQ(Form().lbSize->text(), "0 KB/ 704,82 MB");
  EXPECT_EQ(Form().FormatSize(739053359), "704,82 MB");
}

// Every percentage text the window can show, in either decimal separator, stands whole inside
// the label, the label inside the window, and clear of the bar.
TEST_F(TForm1LookTest, EveryPercentageFitsInsideTheWindow) {
  TForm1& form = Form();
  const QFontMetrics metrics(form.lbPercent->font());
  // The three fixed texts are the start text and the finished text with and without its trailing
  // space; each separator then adds 10001 values, 20005 texts in all.
  QStringList texts = {"0.0 %", "100% ", "100%"};
  for (const char* separator : {".", ","}) {
    // Hundredths run from 0 to 10000, the same span as the progress bar's maximum.
    for (int hundredths = 0; hundredths <= 10000; ++hundredths)
      texts << QString::fromStdString(FormatHundredths(hundredths, separator)) + "%";
  }
  int widest = 0;
  QString widestText;
  for (const QString& text : texts) {
    // horizontalAdvance is where the pen ends, while the bounding rectangle can reach past it when
    // a glyph overhangs, so the larger of the two is the width actually painted.
    const int width =
        std::max(metrics.horizontalAdvance(text), metrics.boundingRect(text).right() + 1);
    if (width > widest) {
      widest = width;
      widestText = text;
    }
  }
  const QRect label = form.lbPercent->geometry();
  EXPECT_LE(widest, form.lbPercent->contentsRect().width()) << widestText.toStdString();
  // The text starts at the label's left edge, so this holds even if the label were wider than the
  // window.
  EXPECT_LE(label.x() + widest, form.width()) << widestText.toStdString();
  EXPECT_LE(label.right(), form.rect().right());
  // QRect::right() is x + width - 1, so the bar ends at 8 + 490 - 1 = 497 and the label at x 501
  // starts clear of it.
  EXPECT_GT(label.x(), form.ProgressBar11->geometry().right()) << "the label overlaps the bar";
}

}  // namespace
}  // namespace fetchwell::test
