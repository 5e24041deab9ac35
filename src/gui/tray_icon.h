#pragma once
// The background monitor in the desktop's tray: its state in icon and
// tooltip, a menu to show the window and start or stop the monitor, and a
// desktop notification when a pass of it fails or holds deletions back.
// Where the desktop has no tray there is none of this; the window says it
// all anyway.

#include <QIcon>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QAction;
class QMenu;

namespace tavrin::gui {

enum class MonitorState { off, running, failed };

// What the tray shows, the real one or a test's stand-in.
class TraySurface {
 public:
  virtual ~TraySurface() = default;
  virtual void set_icon(const QIcon& icon) = 0;
  virtual void set_tooltip(const QString& text) = 0;
  // `menu` stays owned by the caller and outlives the surface.
  virtual void set_menu(QMenu* menu) = 0;
  // A desktop notification.
  virtual void notify(const QString& title, const QString& text) = 0;
  // `activated` runs when the icon itself is clicked.
  virtual void on_activated(std::function<void()> activated) = 0;
};

// The QSystemTrayIcon where the desktop has a tray, else nothing.
[[nodiscard]] std::unique_ptr<TraySurface> system_tray_surface();

// The commands of the tray's menu.
struct TrayCommands {
  std::function<void()> show_window;
  std::function<void()> start_monitor;
  std::function<void()> stop_monitor;
  std::function<void()> quit;
};

class MonitorTray final : public QObject {
 public:
  // `app_icon` is the window's icon, marked per state; may be null.
  MonitorTray(std::unique_ptr<TraySurface> surface, const QIcon& app_icon, TrayCommands commands);
  ~MonitorTray() override;

  void set_state(MonitorState state);
  [[nodiscard]] MonitorState state() const { return state_; }
  // A pass that failed or held deletions back: "Fehler" and a notification
  // with `text` (the monitor's line, which names the profile).
  void pass_failed(const QString& text);

  [[nodiscard]] QMenu* menu() const { return menu_.get(); }
  [[nodiscard]] static QString state_text(MonitorState state);

 private:
  std::unique_ptr<TraySurface> surface_;
  std::unique_ptr<QMenu> menu_;
  QIcon app_icon_;
  MonitorState state_ = MonitorState::off;
  QAction* start_ = nullptr;
  QAction* stop_ = nullptr;
  QString last_failure_;
  void show_state();
};

}  // namespace tavrin::gui
