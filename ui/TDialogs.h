// Every message and input box of the windows goes through this one interface, so tests can
// answer from a script and record what was asked.
#pragma once

#include <QString>
#include <optional>

namespace fetchwell {

class TDialogs {
 public:
  virtual ~TDialogs() = default;
  // A plain message with an OK button.
  virtual void Information(const QString& title, const QString& text) = 0;
  // True for Yes; yesIsDefault picks the button that Return answers.
  virtual bool AskYesNo(const QString& title, const QString& text, bool yesIsDefault) = 0;
  // True for OK, which is the default button.
  virtual bool AskOkCancel(const QString& title, const QString& text) = 0;
  // The typed text, or nothing when the user cancels.
  virtual std::optional<QString> InputText(const QString& title, const QString& prompt,
                                           const QString& initial) = 0;
};

// The real boxes: QMessageBox and QInputDialog over the active window.
class TQtDialogs final : public TDialogs {
 public:
  void Information(const QString& title, const QString& text) override;
  bool AskYesNo(const QString& title, const QString& text, bool yesIsDefault) override;
  bool AskOkCancel(const QString& title, const QString& text) override;
  std::optional<QString> InputText(const QString& title, const QString& prompt,
                                   const QString& initial) override;
};

}  // namespace fetchwell
