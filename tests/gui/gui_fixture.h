#pragma once
// A window over a fresh home folder, an in-memory credential store and a
// fake server, with every prompt answered by a ScriptedPrompter.

#include <memory>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <vector>

#include "core/state/paths.h"
#include "core/state/storage.h"
#include "gui/main_window.h"
#include "gui/scripted_prompter.h"
#include "support/fake_transport.h"
#include "support/memory_credential_backend.h"
#include "support/temp_dir.h"

namespace tavrin::test {

// What the window showed in its tray.
struct TrayRecord {
  QString tooltip;
  QIcon icon;
  QMenu* menu = nullptr;
  QStringList notes;  // "title|text" of each notification
  std::function<void()> activated;
};

// A tray that only records.
class RecordingTray final : public gui::TraySurface {
 public:
  explicit RecordingTray(std::shared_ptr<TrayRecord> record) : record_(std::move(record)) {}
  void set_icon(const QIcon& icon) override { record_->icon = icon; }
  void set_tooltip(const QString& text) override { record_->tooltip = text; }
  void set_menu(QMenu* menu) override { record_->menu = menu; }
  void notify(const QString& title, const QString& text) override {
    record_->notes << title + QLatin1Char('|') + text;
  }
  void on_activated(std::function<void()> activated) override {
    record_->activated = std::move(activated);
  }

 private:
  std::shared_ptr<TrayRecord> record_;
};

struct GuiFixture {
  TempDir dir;
  AppPaths paths;
  std::shared_ptr<MemoryCredentialBackend> backend = std::make_shared<MemoryCredentialBackend>();
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::vector<Profile> fling;
  std::vector<std::string> opened;
  ScriptedPrompter prompter;
  // The window gets a recording tray only when asked; the start at login is
  // recorded, never written.
  bool with_tray = false;
  std::shared_ptr<TrayRecord> tray = std::make_shared<TrayRecord>();
  bool starts_at_login = false;
  std::vector<bool> login_switches;

  GuiFixture();

  // A valid FTP profile with its local folder made below the temporary folder.
  Profile profile(const std::string& id, const std::string& name, bool enabled = false);
  void write_profiles(const std::vector<Profile>& profiles) const;
  [[nodiscard]] std::vector<Profile> read_profiles() const;
  [[nodiscard]] gui::WindowServices services();
  [[nodiscard]] std::unique_ptr<gui::TavrinApp> window();
};

// Everything the application logger writes while it lives (the logger is
// one per process and writes to the first test's home folder).
class LogCapture {
 public:
  explicit LogCapture(const Logger& logger);
  ~LogCapture();
  [[nodiscard]] std::string text() const;

 private:
  Logger logger_;
  std::shared_ptr<std::ostringstream> stream_;
  spdlog::sink_ptr sink_;
};

// Writes `path` with a time an hour back, so no settle time holds it back.
void write_old(const std::filesystem::path& path, const std::string& content);

// Lets the window's event loop run until `done` or `ms` passed.
bool wait_for(const std::function<bool()>& done, int ms = 10000);

}  // namespace tavrin::test
