/*
 * Emits clicked() only for a left-button release that lands inside the label.
 */
#include "ui/TLinkLabel.h"

#include <QMouseEvent>

namespace fetchwell {

void TLinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    emit clicked();
  }
}

}  // namespace fetchwell
