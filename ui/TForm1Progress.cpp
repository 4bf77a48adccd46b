// The progress display: size, bar, percentage and title every second; rate and remaining
// time every third second.
#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>

#include "engine/uConsts.h"
#include "engine/uFormat.h"
#include "ui/uMain.h"

namespace fetchwell {
namespace {

// Hundredths of a percent, truncated toward zero; the bar never runs outside its range.
int ProgressPosition(int64_t received) {
  const double position = static_cast<double>(received) / TargetFileSize * 10000.0;
  if (position <= 0) return 0;
  if (position >= 10000) return 10000;
  return static_cast<int>(position);
}

}  // namespace

QString TForm1::FormatSize(int64_t bytes) const {
  return QString::fromStdString(
      fetchwell::FormatSize(bytes, seams_.DecimalSeparator.toStdString()));
}

QString TForm1::SizeOfTotal(int64_t bytes) const {
  return FormatSize(bytes) + "/ " + FormatSize(TargetFileSize);
}

void TForm1::ShowProgress() {
  lbSize->setText(SizeOfTotal(state_.ReceivedBytes));
  const int position = ProgressPosition(state_.ReceivedBytes);
  ProgressBar11->setValue(position);
  const QString percent =
      QString::fromStdString(FormatHundredths(position, seams_.DecimalSeparator.toStdString())) +
      "%";
  lbPercent->setText(percent);
  setWindowTitle(percent + " " + QString::fromUtf8(AppTitle.data(), AppTitle.size()));
  QCoreApplication::processEvents();  // repaint now; other handlers may run here
}

void TForm1::Timer1Timer() {
  if (state_.DownloadState != dsDownloading || !state_.DownloadManager) return;
  state_.ReceivedBytes = state_.DownloadManager->GetReceived();
  ShowProgress();
  if (state_.DownloadState != dsDownloading) return;  // paused or finished meanwhile
  state_.TickPhase = state_.TickPhase % 3 + 1;
  if (state_.TickPhase == 3) {
    const int64_t rate = state_.DownloadManager->SampleRates();
    if (rate > 0) {
      const int64_t remaining = (TargetFileSize - state_.ReceivedBytes) / rate;
      lbTime->setText(QString::fromStdString(FormatDuration(static_cast<int32_t>(remaining))));
      lbSpeeds->setText(
          QString::fromStdString(FormatRate(rate, seams_.DecimalSeparator.toStdString())));
    }
  }
  ++state_.ElapsedSeconds;
}

}  // namespace fetchwell
