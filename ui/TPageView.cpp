#include "ui/TPageView.h"

#ifdef FETCHWELL_WITH_WEBENGINE
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#endif

namespace fetchwell {

QString FallbackPageHtml(const QString& title, const QString& fileName, const QString& size,
                         const QString& why) {
  return QStringLiteral(
             "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>%1</title><style>"
             "body{font-family:sans-serif;margin:18px;color:#222;background:#f4f4f4}"
             "h1{font-size:18px;color:#800000;margin:0 0 12px}"
             "p{font-size:13px;margin:6px 0}.why{color:#666;font-size:11px}"
             "</style></head><body><h1>%1</h1><p>Downloading <b>%2</b> (%3).</p>"
             "<p class=\"why\">The publisher's page could not be shown: %4</p></body></html>")
      .arg(title.toHtmlEscaped(), fileName.toHtmlEscaped(), size.toHtmlEscaped(),
           why.toHtmlEscaped());
}

#ifdef FETCHWELL_WITH_WEBENGINE
namespace {

constexpr int kCheckTimeoutMs = 10000;

// Servers that do not do HEAD say so with these; the page itself may still be fine.
bool RefusesHeadOnly(int status) {
  return status == 405 || status == 501;
}

}  // namespace

TPageView::TPageView(const QUrl& url, std::function<QString(const QString& why)> fallbackHtml,
                     QWidget* parent)
    : QWebEngineView(parent), url_(url), fallbackHtml_(std::move(fallbackHtml)) {
  connect(page(), &QWebEnginePage::loadingChanged, this,
          [this](const QWebEngineLoadingInfo& info) { OnLoading(info); });
  CheckThenLoad();
}

// The web engine does not tell an error status from success (it reports every load as
// succeeded with status 200), so the page's status is asked first with a HEAD request.
void TPageView::CheckThenLoad() {
  auto* network = new QNetworkAccessManager(this);
  QNetworkRequest request(url_);
  request.setTransferTimeout(kCheckTimeoutMs);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::NoLessSafeRedirectPolicy);
  QNetworkReply* reply = network->head(request);
  connect(reply, &QNetworkReply::finished, this, [this, reply, network] {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool answered = status != 0;
    const QString error = reply->errorString();
    reply->deleteLater();
    network->deleteLater();
    if (!answered) {
      ShowFallback(error.isEmpty() ? QStringLiteral("no answer") : error);
    } else if (status >= 400 && !RefusesHeadOnly(status)) {
      ShowFallback(QStringLiteral("HTTP %1").arg(status));
    } else {
      load(url_);
    }
  });
}

void TPageView::OnLoading(const QWebEngineLoadingInfo& info) {
  // A page that passed the check may still fail to load (the server went away meanwhile).
  if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus && info.url() == url_) {
    ShowFallback(info.errorString().isEmpty() ? QStringLiteral("no answer") : info.errorString());
  }
}

void TPageView::ShowFallback(const QString& why) {
  if (showsFallback_) return;
  showsFallback_ = true;
  setHtml(fallbackHtml_(why), QUrl(QStringLiteral("about:blank")));
  emit FallbackShown();
}
#endif

}  // namespace fetchwell
