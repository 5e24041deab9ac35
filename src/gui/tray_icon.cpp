/*
 * Shows a monitor's state in the system tray as an icon with a coloured dot, a tooltip and a menu.
 * MonitorTray holds the state and the last failure text, and its changes end in show_state(),
 * which sets icon, tooltip and the start and stop entries anew. It reaches the tray only through
 * the TraySurface it is given; the one made here wraps QSystemTrayIcon.
 */
#include "gui/tray_icon.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace tavrin::gui {
namespace {

class SystemTraySurface final : public TraySurface {
 public:
  SystemTraySurface() { icon_.show(); }
  void set_icon(const QIcon& icon) override { icon_.setIcon(icon); }
  void set_tooltip(const QString& text) override { icon_.setToolTip(text); }
  void set_menu(QMenu* menu) override { icon_.setContextMenu(menu); }
  void notify(const QString& title, const QString& text) override {
    icon_.showMessage(title, text, QSystemTrayIcon::Warning);
  }
  void on_activated(std::function<void()> activated) override {
    QObject::connect(&icon_, &QSystemTrayIcon::activated,
                     [activated = std::move(activated)](QSystemTrayIcon::ActivationReason why) {
                       // Other reasons, such as the click that opens the context menu, must not
                       // call the handler as well.
                       if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) {
                         activated();
                       }
                     });
  }

 private:
  QSystemTrayIcon icon_;
};

// The window's icon (or a plain blue tile) with a dot in the state's colour
// at its lower right: grey off, green running, red failed.
QIcon state_icon(const QIcon& app_icon, MonitorState state) {
  constexpr int size = 64;
  QPixmap picture(size, size);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  if (!app_icon.isNull()) {
    app_icon.paint(&painter, 0, 0, size, size);
  } else {
    painter.setBrush(QColor(0x1f, 0x5f, 0xa8));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(4, 4, size - 8, size - 8, 10, 10);
  }
  const QColor dot = state == MonitorState::running  ? QColor(0x2e, 0xa0, 0x43)
                     : state == MonitorState::failed ? QColor(0xd0, 0x21, 0x21)
                                                     : QColor(0x8a, 0x8a, 0x8a);
  painter.setPen(QPen(Qt::white, 4));
  painter.setBrush(dot);
  // The circle spans 34 to 62, and half of the 4 pixel rim reaches on to 64, the picture's edge; a
  // larger dot or rim would be clipped.
  painter.drawEllipse(QRect(size - 30, size - 30, 28, 28));
  // Painting has to be finished before the pixmap is copied into the icon.
  painter.end();
  return QIcon(picture);
}

}  // namespace

std::unique_ptr<TraySurface> system_tray_surface() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    // Callers must check for this: MonitorTray uses its surface without a test for null.
    return nullptr;
  }
  return std::make_unique<SystemTraySurface>();
}

QString MonitorTray::state_text(MonitorState state) {
  switch (state) {
    case MonitorState::off:
      return QStringLiteral("aus");
    case MonitorState::running:
      return QStringLiteral("läuft");
    case MonitorState::failed:
      return QStringLiteral("Fehler");
  }
  return {};
}

MonitorTray::MonitorTray(std::unique_ptr<TraySurface> surface, const QIcon& app_icon,
                         TrayCommands commands)
    : surface_(std::move(surface)), menu_(std::make_unique<QMenu>()), app_icon_(app_icon) {
  menu_->addAction(QStringLiteral("Fenster anzeigen"), this, commands.show_window);
  menu_->addSeparator();
  start_ = menu_->addAction(QStringLiteral("Monitor starten"), this, commands.start_monitor);
  stop_ = menu_->addAction(QStringLiteral("Monitor stoppen"), this, commands.stop_monitor);
  menu_->addSeparator();
  menu_->addAction(QStringLiteral("Beenden"), this, commands.quit);
  surface_->set_menu(menu_.get());
  surface_->on_activated(commands.show_window);
  // Needs `start_` and `stop_` to exist, and gives the surface its first icon and tooltip.
  show_state();
}

MonitorTray::~MonitorTray() {
  // The surface goes before the menu it shows.
  surface_.reset();
}

void MonitorTray::set_state(MonitorState state) {
  // Off and running drop the old failure from the tooltip; a repeated failed state keeps the text
  // that pass_failed() stored.
  if (state != MonitorState::failed) {
    last_failure_.clear();
  }
  state_ = state;
  show_state();
}

void MonitorTray::pass_failed(const QString& text) {
  state_ = MonitorState::failed;
  last_failure_ = text;
  show_state();
  surface_->notify(QStringLiteral("Tavrin: Hintergrundmonitor"), text);
}

void MonitorTray::show_state() {
  QString tip = QStringLiteral("Tavrin – Hintergrundmonitor: ") + state_text(state_);
  if (!last_failure_.isEmpty()) {
    tip += QLatin1Char('\n') + last_failure_;
  }
  surface_->set_icon(state_icon(app_icon_, state_));
  surface_->set_tooltip(tip);
  // A failed monitor is treated like a running one: it can be stopped, and started only once it is
  // off.
  start_->setEnabled(state_ == MonitorState::off);
  stop_->setEnabled(state_ != MonitorState::off);
}

}  // namespace tavrin::gui
