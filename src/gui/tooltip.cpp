#include "gui/tooltip.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

namespace tavrin::gui {
namespace {

constexpr int kWrapWidth = 420;
constexpr int kPadX = 6;
constexpr int kPadY = 4;

}  // namespace

Tooltip::Tooltip(QWidget* widget, QString text)
    : QObject(widget), widget_(widget), text_(std::move(text)) {
  setObjectName(QStringLiteral("tavrin-tooltip"));
  delay_.setSingleShot(true);
  delay_.setInterval(widget->style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay, nullptr, widget));
  connect(&delay_, &QTimer::timeout, this, [this] { show(); });
  widget->installEventFilter(this);
}

bool Tooltip::eventFilter(QObject* watched, QEvent* event) {
  if (watched == widget_) {
    switch (event->type()) {
      case QEvent::Enter:
        if (!window_) {
          delay_.start();
        }
        break;
      case QEvent::Leave:
      case QEvent::Hide:
      case QEvent::MouseButtonPress:
      case QEvent::Wheel:
        hide();
        break;
      default:
        break;
    }
  }
  return false;  // the widget's own handling goes on
}

void Tooltip::set_text(QString text) {
  if (text == text_) {
    return;
  }
  text_ = std::move(text);
  if (window_) {
    // Shown anew, so that its size and wrapping fit the new text.
    hide();
    show();
  }
}

void Tooltip::show() {
  delay_.stop();
  if (window_ || text_.isEmpty()) {
    return;  // nothing to explain
  }
  auto* label = new QLabel(text_, widget_,
                           Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowTransparentForInput);
  label->setAttribute(Qt::WA_DeleteOnClose);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  label->setAttribute(Qt::WA_ShowWithoutActivating);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setStyleSheet(QStringLiteral("QLabel { background-color: #fffbd6; color: black; "
                                      "border: 1px solid black; padding: %1px %2px; }")
                           .arg(kPadY)
                           .arg(kPadX));
  const QFontMetrics metrics(label->font());
  if (metrics.horizontalAdvance(text_) > kWrapWidth) {
    label->setWordWrap(true);
    label->setFixedWidth(kWrapWidth + 2 * kPadX + 2);
  }
  label->adjustSize();
  label->move(widget_->mapToGlobal(QPoint(12, widget_->height() + 4)));
  label->show();
  window_ = label;
}

void Tooltip::hide() {
  delay_.stop();
  if (window_) {
    window_->close();
    window_ = nullptr;
  }
}

QPushButton* add_button(QWidget* parent, const QString& text, std::function<void()> command,
                        const QString& tooltip, int width_chars) {
  auto* button = new QPushButton(text, parent);
  button->setAutoDefault(false);
  if (width_chars > 0) {
    const QFontMetrics metrics(button->font());
    button->setFixedWidth(metrics.averageCharWidth() * width_chars + 16);
  }
  QObject::connect(button, &QPushButton::clicked, button,
                   [command = std::move(command)] { command(); });
  new Tooltip(button, tooltip);
  return button;
}

Tooltip* tooltip_of(const QWidget* widget) {
  return widget->findChild<Tooltip*>(QStringLiteral("tavrin-tooltip"), Qt::FindDirectChildrenOnly);
}

}  // namespace tavrin::gui
