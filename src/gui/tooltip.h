#pragma once
// A short German explanation under a widget while the pointer is over it:
// shown at once, without the toolkit's delay, and kept until the pointer
// leaves, so that slow readers can finish it.

#include <QObject>
#include <QPointer>
#include <QString>

class QAbstractButton;
class QLabel;
class QPushButton;
class QWidget;

namespace tavrin::gui {

class Tooltip final : public QObject {
 public:
  // Attaches itself to `widget` (which owns it) beside any other handlers.
  Tooltip(QWidget* widget, QString text);

  [[nodiscard]] const QString& text() const { return text_; }
  // A tooltip on screen shows the new text at once (a status line's figures
  // change under the pointer); empty hides it.
  void set_text(QString text);
  // The shown tooltip window, or null.
  [[nodiscard]] QLabel* window() const { return window_; }

  void show();
  void hide();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* widget_;
  QString text_;
  QPointer<QLabel> window_;
};

// A button labelled `text` that runs `command` and explains itself with
// `tooltip`. `width_chars` > 0 fixes its width to that many characters.
QPushButton* add_button(QWidget* parent, const QString& text, std::function<void()> command,
                        const QString& tooltip, int width_chars = 0);

// The tooltip attached to `widget`, or null.
[[nodiscard]] Tooltip* tooltip_of(const QWidget* widget);

}  // namespace tavrin::gui
