// A label that acts as a link: it sends clicked() when pressed and released over it while
// enabled (a disabled widget gets no mouse events).
#pragma once

#include <QLabel>

namespace fetchwell {

class TLinkLabel : public QLabel {
  Q_OBJECT

 public:
  using QLabel::QLabel;

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

}  // namespace fetchwell
