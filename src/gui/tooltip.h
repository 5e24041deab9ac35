#pragma once
// A short German explanation under a widget while the pointer rests on it:
// shown after the toolkit's usual delay and kept until the pointer leaves or
// clicks, so that slow readers can finish it. It never takes a click: one
// aimed at the row it covers goes through to that row.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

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

  // At once, without the delay (the delay's end calls it too).
  void show();
  void hide();
  // Whether the pointer rests on the widget and the tooltip is yet to come.
  [[nodiscard]] bool pending() const { return delay_.isActive(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* widget_;
  QString text_;
  QPointer<QLabel> window_;
  QTimer delay_;
};

// A button labelled `text` that runs `command` and explains itself with
// `tooltip`. `width_chars` > 0 fixes its width to that many characters.
QPushButton* add_button(QWidget* parent, const QString& text, std::function<void()> command,
                        const QString& tooltip, int width_chars = 0);

// The tooltip attached to `widget`, or null.
[[nodiscard]] Tooltip* tooltip_of(const QWidget* widget);

}  // namespace tavrin::gui
