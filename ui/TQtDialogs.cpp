/*
 * Implements TDialogs with modal Qt boxes: every message or question is an icon-less QMessageBox
 * parented to the active window, and text entry is a QInputDialog.
 */
#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>

#include "ui/TDialogs.h"

namespace fetchwell {
namespace {

QMessageBox::StandardButton Ask(const QString& title, const QString& text,
                                QMessageBox::StandardButtons buttons,
                                QMessageBox::StandardButton defaultButton) {
  // When no window is active the parent is null and the box opens on its own.
  QMessageBox box(QMessageBox::NoIcon, title, text, buttons, QApplication::activeWindow());
  box.setDefaultButton(defaultButton);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

void TQtDialogs::Information(const QString& title, const QString& text) {
  Ask(title, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool TQtDialogs::AskYesNo(const QString& title, const QString& text, bool yesIsDefault) {
  const auto defaultButton = yesIsDefault ? QMessageBox::Yes : QMessageBox::No;
  // Any result other than Yes, such as No or closing the box, counts as No.
  return Ask(title, text, QMessageBox::Yes | QMessageBox::No, defaultButton) == QMessageBox::Yes;
}

bool TQtDialogs::AskOkCancel(const QString& title, const QString& text) {
  // Likewise only Ok counts as true.
  return Ask(title, text, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok) ==
         QMessageBox::Ok;
}

std::optional<QString> TQtDialogs::InputText(const QString& title, const QString& prompt,
                                             const QString& initial) {
  bool accepted = false;
  const QString text = QInputDialog::getText(QApplication::activeWindow(), title, prompt,
                                             QLineEdit::Normal, initial, &accepted);
  // Cancel gives nullopt, while accepting an empty field gives an empty string, so callers can
  // tell the two apart.
  if (!accepted) return std::nullopt;
  return text;
}

}  // namespace fetchwell
