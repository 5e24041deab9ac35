#pragma once
// The desktop window: the profile list, the selected profile in full, the
// profile actions, and the hand-back from background work.

#include <QMainWindow>
#include <QString>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/model/models.h"
#include "core/run/engine.h"
#include "core/run/progress_text.h"
#include "core/state/credentials.h"
#include "core/state/logging_utils.h"
#include "core/state/paths.h"
#include "core/state/storage.h"
#include "gui/background.h"
#include "gui/tray_icon.h"

class QAction;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTabWidget;
class QVBoxLayout;

namespace tavrin::gui {

class CredentialWorker;
class ProfileFileWatch;
class Prompter;
class RunFigures;
class TransferPanel;

// What the window is built over; tests replace the services.
struct WindowServices {
  CredentialStore credentials;
  TransportFactory transport_factory = default_transport_factory;
  // Where Fling accounts come from (the registry, where there is one).
  std::function<std::vector<Profile>()> fling_accounts;
  // Hands a file, folder or address to the desktop.
  std::function<void(const std::string&)> open_external;
  // The tray the monitor shows in; null where the desktop has none.
  std::function<std::unique_ptr<TraySurface>()> tray = system_tray_surface;
  // Whether the session starts the window with its monitor at login, and
  // switching that.
  std::function<bool()> starts_at_login;
  std::function<void(bool)> set_start_at_login;
};

[[nodiscard]] WindowServices default_services();

// The description of a security mode; any other value verbatim.
[[nodiscard]] QString security_description(const std::string& security);

class TavrinApp final : public QMainWindow {
 public:
  TavrinApp(AppPaths paths, Prompter& prompter, WindowServices services = default_services());
  ~TavrinApp() override;

  // Window actions.
  void import_fling();
  void new_profile();
  void edit_profile();
  void delete_profile();
  void toggle_enabled();
  void set_credentials();
  void trust_host_key();
  void baseline_selected();
  void upload_selected();
  // Uploads again the files the transfer list shows as failed, as they
  // are now in the folder (the explicit upload: no baseline changes).
  void retry_failed();
  // Whether "Änderungen hochladen" shows the plan first; kept in the
  // window's settings file.
  [[nodiscard]] bool preview_enabled() const { return preview_; }
  void set_preview_enabled(bool enabled);
  // Checks the server against the baseline, contents included, and shows
  // the outcome with the offer to repair.
  void verify_selected();
  void toggle_monitor();
  // Stops the running action and the monitor, as closing the window does;
  // what did not reach the server whole goes again next time.
  void stop_all();
  void open_local_help();
  void open_logs();
  void show_help();
  void show_info();

  // The profile file as it is now, when it differs from the list; an open
  // edit keeps its own state and meets the change when it is saved.
  void reload_profile_file();
  // The window of a start at login: the monitor runs, and with a tray the
  // window waits there until called.
  void start_with_monitor();
  void toggle_start_at_login();
  // The tray's "Beenden": ends the window and the monitor without asking.
  void quit_from_tray();

  // Shared operations.
  [[nodiscard]] std::optional<Profile> selected_profile() const;
  void select_profile(const std::string& id);
  void log_line(const QString& text);
  void show_error(const QString& title, const std::exception_ptr& error);
  void poll_events();

  // Asks background work to end, waits for it at most `timeout`, flushes
  // the logs; true when no worker is left running.
  bool shutdown(std::chrono::milliseconds timeout);

  // Read access for tests and the screenshot tool.
  [[nodiscard]] const std::vector<Profile>& profiles() const { return profiles_; }
  [[nodiscard]] const std::vector<Profile>& visible_profiles() const { return visible_profiles_; }
  [[nodiscard]] bool busy() const { return busy_; }
  [[nodiscard]] bool monitor_running() const { return monitor_.running(); }
  [[nodiscard]] QString detail(const std::string& key) const;
  [[nodiscard]] QString status_text() const;
  [[nodiscard]] QString activity_log() const;
  [[nodiscard]] QListWidget* profile_list() const { return profile_list_; }
  [[nodiscard]] QPushButton* monitor_button() const { return monitor_button_; }
  [[nodiscard]] QPushButton* stop_button() const { return stop_button_; }
  [[nodiscard]] QProgressBar* progress_bar() const { return progress_bar_; }
  [[nodiscard]] TransferPanel* transfer_panel() const { return transfers_; }
  [[nodiscard]] RunFigures* run_figures() const { return figures_; }
  [[nodiscard]] QScrollArea* scroll_area() const { return scroll_; }
  [[nodiscard]] Shared& shared() const { return *shared_; }
  [[nodiscard]] QPushButton* button(const QString& label) const;
  [[nodiscard]] MonitorTray* tray() const { return tray_.get(); }
  [[nodiscard]] QAction* login_start_action() const { return login_start_; }
  [[nodiscard]] QString detail_label(const std::string& key) const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  AppPaths paths_;
  Prompter& prompter_;
  WindowServices services_;
  ProfileStore store_;
  Logger logger_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<CredentialWorker> keyring_;
  // What the credential store last said per credential id, and whether a
  // question to it is still out (and since when).
  struct KeyringAnswer {
    enum class State { unknown, stored, missing, unreachable };
    State state = State::unknown;
    bool asking = false;
    std::chrono::steady_clock::time_point asked{};
    // Whether an encrypted key file's passphrase is stored; absent when
    // the login needs none.
    std::optional<bool> passphrase;
  };
  std::map<std::string, KeyringAnswer> keyring_answers_;
  // The credentials row for the selected profile, from the last answer.
  void show_credential_state();
  void show_key_login_state(const Profile& p, const KeyringAnswer& answer);
  void on_credentials_saved(const Event& event);
  std::vector<Profile> profiles_;
  std::vector<Profile> visible_profiles_;
  bool busy_ = false;
  ProgressText progress_text_;
  bool closing_ = false;
  Worker action_;
  Worker monitor_;
  std::map<std::string, QLabel*> detail_values_;
  QListWidget* profile_list_ = nullptr;
  QPushButton* monitor_button_ = nullptr;
  QPushButton* stop_button_ = nullptr;
  QProgressBar* progress_bar_ = nullptr;
  // The monitor's pass moves files and no action runs: the bar is its.
  bool monitor_moving_ = false;
  QString status_after_pass_;  // the status a monitor's pass found
  // Profiles the running monitor leaves alone until a host key is confirmed.
  std::set<std::string> host_key_held_;
  // Profiles the monitor leaves alone since their FTPS server showed a
  // certificate that is not to be trusted.
  std::set<std::string> certificate_held_;
  ProgressText monitor_text_;
  QLabel* status_ = nullptr;
  QPlainTextEdit* log_text_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  // The run's files beside the log, its rate and time left beside their tabs.
  QTabWidget* log_tabs_ = nullptr;
  TransferPanel* transfers_ = nullptr;
  RunFigures* figures_ = nullptr;
  std::string action_profile_id_;  // the profile of the running upload, for its files
  bool preview_ = true;
  std::vector<QPushButton*> buttons_;
  std::map<std::string, QLabel*> detail_labels_;
  std::unique_ptr<MonitorTray> tray_;
  std::unique_ptr<ProfileFileWatch> file_watch_;
  QAction* login_start_ = nullptr;
  bool quitting_ = false;
  void build_tray();
  void set_monitor_state(MonitorState state);

  // The window's parts, top to bottom; `build` makes them in that order.
  void build();
  void build_menu();
  // The scrolling content widget; returns the column the other parts fill.
  QVBoxLayout* build_content();
  void build_header(QWidget* content, QVBoxLayout* column);
  void build_button_row(QWidget* content, QVBoxLayout* column);
  void build_split_pane(QWidget* content, QVBoxLayout* column);
  void build_monitor_row(QWidget* content, QVBoxLayout* column);
  void build_activity_log(QWidget* content, QVBoxLayout* column);
  // A menu or button command that runs `action` through guarded.
  std::function<void()> guarded_command(const QString& title, void (TavrinApp::*action)());
  void set_status(const QString& text);
  // "{what}: a, b, c, d, e und 7 weitere" in the activity log.
  void log_names(const QString& what, const std::vector<std::string>& names);
  // The bar for a progress report; `moving` false empties it.
  void show_progress(const Progress* progress);
  void update_stop();
  void mark_busy(const QString& status);
  void end_action(const QString& status);
  void show_monitor_progress(const QString& label, const Event& event);
  void load_icon();
  void load_profiles(bool auto_import);
  void selection_changed();
  std::optional<Profile> require_profile();
  // Applies `change` to the profile file as it is now, so that what the
  // command line changed meanwhile stays, saves it and reloads the list.
  void save_change(const std::function<void(std::vector<Profile>&)>& change);
  // save_change() of the profile `id` (called `name` in the message when it
  // is gone).
  void change_profile(const std::string& id, const std::string& name,
                      const std::function<void(Profile&)>& change);
  // The profile of `id` in `list`, unchanged since the window loaded
  // `original`; throws when it is gone or was changed elsewhere.
  Profile& unchanged_in(std::vector<Profile>& list, const Profile& original) const;
  void start_background(const QString& label,
                        std::function<RunResult(UploadEngine&, ProgressObserver*)> work);
  // Marks the window busy for the action `label`; false (with a word to the
  // user) when an action runs already.
  bool begin_action(const QString& label);
  void check_server(const Profile& profile, bool repair);
  void start_upload(const Profile& profile);
  // The preview's plan came: shown, and run on "Hochladen".
  void show_plan(const Event& event);
  void show_files(const Event& event);
  void show_verify_result(const QString& label, const VerifyResult& result);
  // Runs a window action; an error goes to show_error and the window carries on.
  void guarded(const QString& title, const std::function<void()>& action);
  void handle_event(Event& event);
  void confirm_host_key(const Profile& profile, const HostKeyInfo& key);
  // The dialog for a refused certificate; with "Zertifikat vertrauen" the
  // user types the fingerprint the hoster confirmed, and when it matches
  // the certificate is pinned in its profile.
  void offer_certificate_trust(const CertificateDetails& certificate);
  // Asks whether an action may delete more server files than its profile
  // allows.
  bool ask_to_delete(const QString& label, const DeletionQuestion& question);
  void schedule_poll();
};

// Runs the window until it is closed: takes the single-instance guard
// (another window open: says so and returns 0), builds the window, runs
// the event loop. Returns 0.
int run_gui(const AppPaths& paths, bool start_monitor = false);

// The same with every prompt and the guard file given (tests).
int run_gui(const AppPaths& paths, Prompter& prompter,
            const std::optional<std::filesystem::path>& guard_file, bool start_monitor = false);

}  // namespace tavrin::gui
