#include "gui/gui_fixture.h"

#include <QTest>
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "gui/preview_dialog.h"

namespace tavrin::test {

GuiFixture::GuiFixture() : paths(AppPaths::from_root(dir / "home", dir / "home")) {
  paths.ensure();
  // The window's tests of a run expect it to start at once; those of the
  // preview switch it on.
  gui::save_preview_setting(paths, false);
}

Profile GuiFixture::profile(const std::string& id, const std::string& name, bool enabled) {
  Profile p;
  p.id = id;
  p.name = name;
  p.local_root = (dir.path() / ("local-" + id)).string();
  std::filesystem::create_directories(p.local_root);
  p.host = "127.0.0.1";
  p.port = 21;
  p.remote_root = "/";
  p.credential_id = "profile-" + id;
  p.username = "user";
  p.enabled = enabled;
  p.settle_seconds = 0;
  return p;
}

void GuiFixture::write_profiles(const std::vector<Profile>& profiles) const {
  ProfileStore(paths).save(profiles);
}

std::vector<Profile> GuiFixture::read_profiles() const {
  return ProfileStore(paths).load();
}

gui::WindowServices GuiFixture::services() {
  gui::WindowServices s;
  s.credentials = CredentialStore(backend);
  s.transport_factory = fake_factory(server);
  s.fling_accounts = [this] { return fling; };
  s.open_external = [this](const std::string& target) { opened.push_back(target); };
  s.tray = [this]() -> std::unique_ptr<gui::TraySurface> {
    if (!with_tray) {
      return nullptr;
    }
    return std::make_unique<RecordingTray>(tray);
  };
  s.starts_at_login = [this] { return starts_at_login; };
  s.set_start_at_login = [this](bool on) {
    login_switches.push_back(on);
    starts_at_login = on;
  };
  return s;
}

std::unique_ptr<gui::TavrinApp> GuiFixture::window() {
  return std::make_unique<gui::TavrinApp>(paths, prompter, services());
}

void write_old(const std::filesystem::path& path, const std::string& content) {
  write_text(path, content);
  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
}

LogCapture::LogCapture(const Logger& logger)
    : logger_(logger),
      stream_(std::make_shared<std::ostringstream>()),
      sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream_)) {
  logger_->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  auto& sinks = logger_->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::string LogCapture::text() const {
  logger_->flush();
  return stream_->str();
}

bool wait_for(const std::function<bool()>& done, int ms) {
  return QTest::qWaitFor(done, ms);
}

}  // namespace tavrin::test
