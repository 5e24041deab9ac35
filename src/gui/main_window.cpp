/*
 * Builds the main window and connects it to background work. Build steps create the widgets, and
 * menu and button handlers run inside `guarded`, which turns exceptions into messages. Long work
 * runs on worker threads that hold the `Shared` state and post events to its queue; a timer on the
 * window's thread empties that queue, and `handle_event` updates the widgets there. `busy_` lets
 * one foreground action run at a time, from `mark_busy` until an ending event calls `end_action`,
 * while the monitor runs beside it. Profiles are changed through `save_change`, which goes through
 * the store and then rebuilds the list from the file.
 */
#include "gui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextDocument>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "core/base/errors.h"
#include "core/base/text.h"
#include "core/setup/fling.h"
#include "core/setup/local_help.h"
#include "core/transport/ftp/ftp_certificate.h"
#include "core/transport/sftp/sftp_host_key.h"
#include "gui/credential_worker.h"
#include "gui/info_windows.h"
#include "gui/login_prompt.h"
#include "gui/preview_dialog.h"
#include "gui/profile_dialog.h"
#include "gui/profile_file_watch.h"
#include "gui/prompter.h"
#include "gui/tooltip.h"
#include "gui/transfer_list.h"
#include "gui/verify_window.h"
#include "platform/autostart.h"
#include "platform/credential_texts.h"
#include "platform/desktop_open.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace fs = std::filesystem;

namespace tavrin::gui {
namespace {

// The pause between two looks at the event queue. A worker's message can thus wait about this long
// before it shows; the next pause starts after a batch has been handled, so a slow handler delays
// the following poll instead of piling polls up.
constexpr int kPollMs = 150;
constexpr const char* kDash = "-";

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// An exception_ptr gives no access to its exception, so it is thrown again here just to read the
// text. The pointer must not be null, since rethrowing a null one is undefined. Something not
// derived from std::exception has no text and gets the fixed German one.
QString what_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromStdString(e.what());
  } catch (...) {
    return QStringLiteral("Unbekannter Fehler");
  }
}

// Rows of the detail pane: key and label, in order.
const std::pair<const char*, const char*> kDetailRows[] = {
    {"name", "Name"},
    {"state", "Monitor"},
    {"local", "Lokaler Ordner"},
    {"server", "Server"},
    {"remote", "Entfernter Ordner"},
    {"security", "Verbindung"},
    {"host_key", "SSH-Host-Key"},
    {"credentials", "Zugangsdaten"},
    {"source", "Quelle"},
};

// A status line that never widens its row: it shows what fits, ending in
// "…", and the whole text in its tooltip.
class StatusLabel final : public QLabel {
 public:
  // The ignored horizontal policy keeps the text's own width out of the layout, so a long status
  // cannot push the row or the window wider. The minimum of 100 pixels keeps a readable rest when
  // the buttons beside it need the room.
  explicit StatusLabel(QWidget* parent) : QLabel(parent) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setMinimumWidth(100);
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    tip_ = new Tooltip(this, QString());
  }

  void set_full_text(const QString& text) {
    full_ = text;
    _elide();
  }
  [[nodiscard]] const QString& full_text() const { return full_; }

 protected:
  // What fits depends on the width, so the line is cut anew from the full text after each resize;
  // a widened window brings hidden words back.
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    _elide();
  }

 private:
  // The tooltip only where the line had to be cut.
  void _elide() {
    // elidedText returns its input unchanged when it fits, so comparing the two strings tells
    // whether anything was cut. The tooltip text is emptied when nothing was, which also removes
    // one left from a longer status.
    const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, width());
    setText(shown);
    tip_->set_text(shown == full_ ? QString() : full_);
  }

  // The uncut text. QLabel's own text may end in "…", so code that saves and restores a status has
  // to read this one, as `status_text` does.
  QString full_;
  Tooltip* tip_ = nullptr;
};

// How long the credential store may take before the window says it does
// not answer.
constexpr std::chrono::milliseconds KEYRING_PATIENCE{2000};
// How often a store that could not be reached is asked again, so that its
// row follows once it is back.
constexpr std::chrono::milliseconds KEYRING_RETRY{2000};

// The name of the entry that starts the window at login.
constexpr const char* kLoginEntry = "tavrin";

// A profile the window was about to change was changed in the file since
// the window loaded it.
class ProfileChangedElsewhere : public ValueError {
 public:
  using ValueError::ValueError;
};

// `now` with every field that `edited` changed against `base` taken from
// `edited`.
Profile changes_over(const Profile& base, const Profile& edited, const Profile& now) {
  // Merges field by field over the dictionary form. Say `base` has port 21, the user typed 22, and
  // the file meanwhile got a new host: only the port differs between `base` and `edited`, so the
  // result is the new host with port 22. Where both sides changed the same field, the typed value
  // wins. A key missing from `edited` is left as `now` has it.
  const Json before = base.to_dict();
  const Json typed = edited.to_dict();
  Json merged = now.to_dict();
  for (const auto& [key, value] : typed.items()) {
    if (!before.contains(key) || before.at(key) != value) {
      merged[key] = value;
    }
  }
  return Profile::from_dict(merged);
}

// Tells a stop the user asked for from a failure. The stored exception has to be thrown to learn
// its type; catching by reference also matches types derived from Interrupted. The pointer must
// not be null.
bool is_interruption(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Interrupted&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Gives for example "[aktiv] Kundenseite". Both values go into one arg call, which fills the
// places in a single pass, so a profile name that itself contains "%1" stays as it is.
QString list_line(const Profile& p) {
  return QStringLiteral("[%1] %2").arg(
      p.enabled ? QStringLiteral("aktiv") : QStringLiteral("inaktiv"), q(p.name));
}

// Where a profile came from, in words.
QString source_text(const std::string& source) {
  // The second test is on the prefix, so any source beginning with "fling" reads the same to the
  // user. A source that neither test knows is shown as stored rather than hidden.
  if (source == "manual") {
    return QStringLiteral("im Fenster oder auf der Kommandozeile angelegt");
  }
  if (source.starts_with("fling")) {
    return QStringLiteral("aus Fling eingelesen");
  }
  return q(source);
}

// The profile of `id` by its name, for messages; the id only when it is gone.
std::string name_of(const std::vector<Profile>& profiles, const std::string& id) {
  for (const Profile& p : profiles) {
    if (p.id == id) {
      return p.name;
    }
  }
  return id;
}

// The command a login starts: this program's window with its monitor, over
// the same home folder.
std::vector<std::string> login_command(const AppPaths& paths) {
  return {platform::utf8_from_path(platform::executable_path()), "--home",
          platform::utf8_from_path(paths.root), "gui", "--monitor"};
}

}  // namespace

// The services the program runs with by default. What is not set here keeps the default of the
// struct, and its users test for an empty function first, as `build_tray` and
// `toggle_start_at_login` do. `open_external` is called without such a test, so whoever passes
// other services has to set it.
WindowServices default_services() {
  WindowServices s;
  s.fling_accounts = [] { return read_fling_profiles(); };
  s.open_external = [](const std::string& target) { platform::open_with_desktop(target); };
  s.starts_at_login = [] { return platform::autostart_enabled(kLoginEntry); };
  return s;
}

QString security_description(const std::string& security) {
  return security_name(security);
}

// `shared_` and `keyring_` are built from `paths_`, `services_` and `logger_`; members are
// initialised in the order the class declares them, whatever the order here, so those must stay
// declared first. The queue pointer given to the credential worker shares ownership with
// `shared_`, which keeps the whole shared state alive as long as the worker holds it. The login
// prompt keeps a reference to the prompter, which therefore has to outlive every action that may
// still ask.
TavrinApp::TavrinApp(AppPaths paths, Prompter& prompter, WindowServices services)
    : paths_(std::move(paths)),
      prompter_(prompter),
      services_(std::move(services)),
      store_(paths_),
      logger_(configure_logging(paths_)),
      shared_(std::make_shared<Shared>(paths_, services_.credentials, logger_,
                                       services_.transport_factory)),
      keyring_(std::make_unique<CredentialWorker>(
          services_.credentials, std::shared_ptr<EventQueue>(shared_, &shared_->events))) {
  // The actions may ask a server's one-time code; the background monitor
  // has nobody to ask, and such a login fails there with its message.
  shared_->engine.set_login_prompt(window_login_prompt(this, prompter_));
  setWindowTitle(
      QStringLiteral("%1 %2").arg(QString::fromUtf8(APP_NAME), QString::fromUtf8(APP_VERSION)));
  resize(1120, 760);
  setMinimumSize(760, 520);
  // The look of the platform; Fusion where the platform offers none.
  load_icon();
  // Read before `build`, because the menu sets the check mark of its preview entry from it.
  preview_ = preview_setting(paths_);
  build();
  // Needs the list and the detail pane that `build` made. `true` allows the Fling import into an
  // empty profile file; the later calls in this window pass `false`, so deleting the last profile
  // does not bring the import back.
  load_profiles(true);
  build_tray();
  // Set up after the first load, so that a reported change has a loaded list to be compared with.
  // The callback uses this window, as do the timer and the menu handlers.
  file_watch_ =
      std::make_unique<ProfileFileWatch>(paths_.profiles_file(), [this] { reload_profile_file(); });
  // Starts the chain of polls. Each `poll_events` that runs to its end arms the next one, so
  // without this call no event of a worker would ever reach the window.
  schedule_poll();
}

// Ends the workers even when the owner never called `shutdown`. The two seconds are one limit for
// the action and the monitor together.
TavrinApp::~TavrinApp() {
  shutdown(std::chrono::milliseconds(2000));
}

// Puts the pixmaps of both files into one icon, from which Qt picks the size that fits. A missing
// file is skipped; one that exists but cannot be read throws to the handler below, which logs it
// and leaves the window without this icon. A missing picture never keeps the program from
// starting.
void TavrinApp::load_icon() {
  try {
    QIcon icon;
    const fs::path ico = paths_.assets_dir / "tavrin.ico";
    const fs::path png = paths_.assets_dir / "tavrin-64.png";
    for (const fs::path& file : {ico, png}) {
      if (!fs::exists(file)) {
        continue;
      }
      const QPixmap pixmap(q(platform::utf8_from_path(file)));
      if (pixmap.isNull()) {
        throw ValueError("Bilddatei nicht lesbar: " + platform::utf8_from_path(file));
      }
      icon.addPixmap(pixmap);
    }
    // With neither file present the icon stays null and whatever icon the platform gives remains.
    if (!icon.isNull()) {
      QApplication::setWindowIcon(icon);
      setWindowIcon(icon);
    }
  } catch (const std::exception&) {
    log_error(logger_, "App-Symbol konnte nicht geladen werden", std::current_exception());
  }
}

// Makes the handler that menu entries and buttons connect to. The title is copied into it and
// heads the message if the action throws. The exception has to be caught here, because Qt does not
// carry exceptions through its event loop.
std::function<void()> TavrinApp::guarded_command(const QString& title,
                                                 void (TavrinApp::*action)()) {
  return [this, title, action] { guarded(title, [this, action] { (this->*action)(); }); };
}

// The order of the calls is the order of the rows from top to bottom. `build_content` has to come
// before them, since it makes the column they add to, and its parent widget becomes the parent of
// their widgets.
void TavrinApp::build() {
  build_menu();
  QVBoxLayout* column = build_content();
  QWidget* content = column->parentWidget();
  build_header(content, column);
  build_button_row(content, column);
  build_split_pane(content, column);
  build_monitor_row(content, column);
  build_activity_log(content, column);
  // Connected last, since `selection_changed` writes to the detail labels and needs them all to
  // exist. The list itself is created by `build_split_pane`.
  connect(profile_list_, &QListWidget::itemSelectionChanged, this,
          [this] { guarded(QStringLiteral("Auswahl"), [this] { selection_changed(); }); });
}

// The entries share their handlers with the buttons of the window, so an action behaves the same
// from either place. Entries made with a receiver and a function react to `triggered`, which a
// user's click emits and a call of setChecked does not.
void TavrinApp::build_menu() {
  QMenu* file = menuBar()->addMenu(QStringLiteral("Datei"));
  file->addAction(QStringLiteral("Neues Profil"), this,
                  guarded_command(QStringLiteral("Neues Profil"), &TavrinApp::new_profile));
  file->addAction(
      QStringLiteral("Fling-Aufträge einlesen"), this,
      guarded_command(QStringLiteral("Fling-Import fehlgeschlagen"), &TavrinApp::import_fling));
  file->addSeparator();
  // Goes through `closeEvent` like the window's close button, so a running monitor is asked about
  // here too, and the window may end up hidden instead of closed.
  file->addAction(QStringLiteral("Beenden"), this, [this] { close(); });
  QMenu* actions = menuBar()->addMenu(QStringLiteral("Aktionen"));
  actions->addAction(QStringLiteral("Zugangsdaten speichern"), this,
                     guarded_command(QStringLiteral("Zugangsdaten"), &TavrinApp::set_credentials));
  actions->addAction(QStringLiteral("SFTP-Host-Key prüfen"), this,
                     guarded_command(QStringLiteral("SFTP-Host-Key"), &TavrinApp::trust_host_key));
  actions->addAction(QStringLiteral("Baseline setzen"), this,
                     guarded_command(QStringLiteral("Baseline"), &TavrinApp::baseline_selected));
  actions->addAction(
      QStringLiteral("Änderungen hochladen"), this,
      guarded_command(QStringLiteral("Änderungen hochladen"), &TavrinApp::upload_selected));
  actions->addAction(QStringLiteral("Server prüfen"), this,
                     guarded_command(QStringLiteral("Server prüfen"), &TavrinApp::verify_selected));
  QAction* preview = actions->addAction(QStringLiteral("Vorschau vor dem Hochladen"));
  preview->setCheckable(true);
  preview->setChecked(preview_);
  // Connected after the check mark was set. `toggled` also fires on setChecked, so the other way
  // round building the menu would already write the setting to disk.
  connect(preview, &QAction::toggled, this, [this](bool on) { set_preview_enabled(on); });
  actions->addSeparator();
  actions->addAction(
      QStringLiteral("Hintergrundmonitor starten/stoppen"), this,
      guarded_command(QStringLiteral("Hintergrundmonitor"), &TavrinApp::toggle_monitor));
  login_start_ = actions->addAction(
      QStringLiteral("Beim Anmelden mit Hintergrundmonitor starten"), this,
      guarded_command(QStringLiteral("Start beim Anmelden"), &TavrinApp::toggle_start_at_login));
  login_start_->setCheckable(true);
  try {
    // An empty service counts as "not started at login". If the query throws, the entry stays
    // unchecked and the cause goes to the log, because the rest of the menu does not depend on it.
    login_start_->setChecked(services_.starts_at_login && services_.starts_at_login());
  } catch (...) {
    log_error(logger_, "Start beim Anmelden nicht abfragbar", std::current_exception());
  }
  QMenu* help = menuBar()->addMenu(QStringLiteral("Hilfe"));
  help->addAction(QStringLiteral("Lokale Anleitung im Browser"), this,
                  guarded_command(QStringLiteral("Lokale Anleitung konnte nicht geöffnet werden"),
                                  &TavrinApp::open_local_help));
  help->addSeparator();
  help->addAction(QStringLiteral("Hilfe"), this,
                  guarded_command(QStringLiteral("Hilfe"), &TavrinApp::show_help));
  help->addAction(QStringLiteral("Info"), this,
                  guarded_command(QStringLiteral("Info"), &TavrinApp::show_info));
}

// The content widget gets its parent from setWidget, which hands it to the scroll area. The
// returned layout belongs to that widget, so `build` can find the widget again through
// parentWidget.
QVBoxLayout* TavrinApp::build_content() {
  // Scrollable content: its width follows the window down to 760 pixels,
  // below that it scrolls sideways.
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  // Lets the content grow and shrink with the visible area. Without it the content would keep its
  // own size, and the stretch factors of the rows would have nothing to share out.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: #f0f0f0; }"));
  auto* content = new QWidget();
  content->setObjectName(QStringLiteral("content"));
  content->setMinimumWidth(760);
  scroll_->setWidget(content);
  setCentralWidget(scroll_);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(0);
  return column;
}

// QPixmap gives a null picture for a missing or unreadable file instead of throwing; the titles
// then start at the left edge, with neither a gap nor an error.
void TavrinApp::build_header(QWidget* content, QVBoxLayout* column) {
  auto* header = new QHBoxLayout();
  header->setSpacing(0);
  const QPixmap logo(q(platform::utf8_from_path(paths_.assets_dir / "tavrin-64.png")));
  if (!logo.isNull()) {
    auto* image = new QLabel(content);
    image->setObjectName(QStringLiteral("logo"));
    image->setPixmap(logo);
    header->addWidget(image);
    header->addSpacing(10);
  }
  auto* titles = new QVBoxLayout();
  titles->setSpacing(2);
  auto* name = new QLabel(QString::fromUtf8(APP_NAME), content);
  QFont title_font = QApplication::font();
  title_font.setPointSize(16);
  title_font.setBold(true);
  name->setFont(title_font);
  titles->addWidget(name);
  titles->addWidget(new QLabel(
      QStringLiteral("Direkte Uploads für Zevov-Projekte; Fling bleibt davon unabhängig aktiv."),
      content));
  titles->addStretch(1);
  header->addLayout(titles);
  header->addStretch(1);
  column->addLayout(header);
  column->addSpacing(10);
}

// Each row of the table makes one button, in the order shown. The label is also the key by which
// `button` finds it, and the title heads the message when its action fails. A further button needs
// just a further row.
void TavrinApp::build_button_row(QWidget* content, QVBoxLayout* column) {
  auto* row = new QHBoxLayout();
  row->setSpacing(6);
  struct ButtonSpec {
    const char* label;
    const char* title;
    void (TavrinApp::*action)();
    QString tip;
  };
  const ButtonSpec specs[] = {
      {"Fling einlesen", "Fling-Import fehlgeschlagen", &TavrinApp::import_fling,
       QStringLiteral("Vorhandene Fling-Aufträge ohne Kennwörter importieren.")},
      {"Neues Profil", "Neues Profil", &TavrinApp::new_profile,
       QStringLiteral("Ein neues FTP-, FTPS- oder SFTP-Profil anlegen.")},
      {"Profil bearbeiten", "Profil bearbeiten", &TavrinApp::edit_profile,
       QStringLiteral("Das ausgewählte Profil bearbeiten.")},
      {"Zugangsdaten", "Zugangsdaten", &TavrinApp::set_credentials,
       QString::fromUtf8(platform::CREDENTIAL_STORE_TEXTS.window_button_tip)},
      {"SFTP-Host-Key", "SFTP-Host-Key", &TavrinApp::trust_host_key,
       QStringLiteral("SSH-Fingerprint extern vergleichen, live prüfen und im SFTP-Profil "
                      "speichern.")},
      {"Baseline", "Baseline", &TavrinApp::baseline_selected,
       QStringLiteral("Aktuellen Stand merken, ohne Dateien hochzuladen.")},
      {"Änderungen hochladen", "Änderungen hochladen", &TavrinApp::upload_selected,
       QStringLiteral("Nur seit der Baseline geänderte Dateien hochladen.")},
  };
  for (const ButtonSpec& spec : specs) {
    QPushButton* b =
        add_button(content, QString::fromUtf8(spec.label),
                   guarded_command(QString::fromUtf8(spec.title), spec.action), spec.tip);
    buttons_.push_back(b);
    row->addWidget(b);
  }
  row->addStretch(1);
  column->addLayout(row);
  column->addSpacing(10);
}

// Puts the profile list on the left and the details of the selected profile on the right. The
// list's minimum height decides how tall the split is at least; the right side is kept from having
// a say in it.
void TavrinApp::build_split_pane(QWidget* content, QVBoxLayout* column) {
  auto* split = new QSplitter(Qt::Horizontal, content);
  split->setChildrenCollapsible(false);
  auto* left = new QGroupBox(QStringLiteral("Upload-Profile"), split);
  auto* left_layout = new QVBoxLayout(left);
  left_layout->setContentsMargins(8, 8, 8, 8);
  left_layout->setSpacing(0);
  profile_list_ = new QListWidget(left);
  profile_list_->setSelectionMode(QAbstractItemView::SingleSelection);
  const QFontMetrics metrics(profile_list_->font());
  // Room for 15 lines plus the frame and 4 pixels. With a line spacing of 16 and a frame of 1 that
  // is 16 * 15 + 2 + 4 = 246 pixels, and a larger font raises it accordingly.
  profile_list_->setMinimumHeight(metrics.lineSpacing() * 15 + 2 * profile_list_->frameWidth() + 4);
  // About 48 average characters, but never more than 340 pixels: a width of 7 gives 336, a width
  // of 8 would give 384 and is cut to 340. A large font therefore cannot take the room of the
  // details.
  profile_list_->setMinimumWidth(std::min(metrics.averageCharWidth() * 48, 340));
  profile_list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  left_layout->addWidget(profile_list_, 1);
  left_layout->addSpacing(8);
  auto* list_buttons = new QHBoxLayout();
  list_buttons->setSpacing(6);
  QPushButton* toggle =
      add_button(left, QStringLiteral("Aktiv/Inaktiv"),
                 guarded_command(QStringLiteral("Aktiv/Inaktiv"), &TavrinApp::toggle_enabled),
                 QStringLiteral("Legt fest, ob der Hintergrundmonitor dieses Profil prüft."));
  QPushButton* remove = add_button(
      left, QStringLiteral("Entfernen"),
      guarded_command(QStringLiteral("Entfernen"), &TavrinApp::delete_profile),
      QStringLiteral(
          "Entfernt nur dieses Profil; lokale und entfernte Dateien bleiben unverändert."));
  buttons_.push_back(toggle);
  buttons_.push_back(remove);
  list_buttons->addWidget(toggle);
  list_buttons->addWidget(remove);
  list_buttons->addStretch(1);
  left_layout->addLayout(list_buttons);

  auto* right = new QGroupBox(QStringLiteral("Ausgewähltes Profil"), split);
  // The pane's values wrap, so their height depends on the profile shown;
  // were the pane to size the split, every selection would move the list
  // and the buttons below. It takes the height the list gives and scrolls
  // in the rare case its values need more.
  auto* right_layout = new QVBoxLayout(right);
  right_layout->setContentsMargins(0, 0, 0, 0);
  auto* details = new QScrollArea(right);
  details->setFrameShape(QFrame::NoFrame);
  details->setWidgetResizable(true);
  details->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  details->setStyleSheet(
      QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { "
                     "background: transparent; }"));
  right_layout->addWidget(details);
  auto* detail_pane = new QWidget(details);
  details->setWidget(detail_pane);
  // Ignoring the vertical size hint is what keeps the text height of the details out of the
  // split's height.
  right->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
  auto* grid = new QGridLayout(detail_pane);
  grid->setContentsMargins(10, 10, 10, 10);
  grid->setVerticalSpacing(0);
  grid->setHorizontalSpacing(0);
  grid->setColumnStretch(1, 1);
  QFont bold = QApplication::font();
  bold.setPointSize(9);
  bold.setBold(true);
  int r = 0;
  // One row per entry of the table, with label and value stored under the same key.
  // `selection_changed` writes by these keys through `at`, which throws for an unknown one, so a
  // key renamed in the table has to be renamed there as well.
  for (const auto& [key, label] : kDetailRows) {
    auto* l = new QLabel(QString::fromUtf8(label) + QLatin1Char(':'), detail_pane);
    l->setFont(bold);
    l->setContentsMargins(0, 4, 10, 4);
    grid->addWidget(l, r, 0, Qt::AlignLeft | Qt::AlignTop);
    detail_labels_.emplace(key, l);
    auto* v = new QLabel(QString::fromUtf8(kDash), detail_pane);
    v->setWordWrap(true);
    v->setMaximumWidth(570);
    // Lets the user mark and copy paths and fingerprints out of the pane.
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    v->setContentsMargins(0, 4, 0, 4);
    v->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The value fills its column; aligning the widget itself would shrink
    // a wrapping label to a guessed width and clip its text.
    grid->addWidget(v, r, 1);
    detail_values_.emplace(key, v);
    ++r;
  }
  // After the loop `r` is the number of rows, 9 with the present table, and so names an empty row
  // below the last one. Giving it all the stretch keeps the filled rows together at the top.
  grid->setRowStretch(r, 1);
  split->addWidget(left);
  split->addWidget(right);
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 2);
  // The starting widths. When the window changes its size, the stretch factors above share the
  // difference one to two between list and details.
  split->setSizes({360, 680});
  column->addWidget(split);
}

void TavrinApp::build_monitor_row(QWidget* content, QVBoxLayout* column) {
  column->addSpacing(10);
  auto* monitor_row = new QHBoxLayout();
  monitor_row->setSpacing(6);
  // The same button starts and stops the monitor; `toggle_monitor` changes its text. Since
  // `button` searches by the current text, the label to look for changes with it.
  monitor_button_ = add_button(
      content, QStringLiteral("Hintergrundmonitor starten"),
      guarded_command(QStringLiteral("Hintergrundmonitor"), &TavrinApp::toggle_monitor),
      QStringLiteral(
          "Prüft nur aktivierte Profile regelmäßig. Fling wird nicht beendet oder verändert."));
  QPushButton* logs = add_button(
      content, QStringLiteral("Protokollordner öffnen"),
      guarded_command(QStringLiteral("Protokollordner konnte nicht geöffnet werden"),
                      &TavrinApp::open_logs),
      QStringLiteral("Projektlokalen Ordner mit Lauf- und Übertragungsprotokollen öffnen."));
  // As wide as its longer text, so that switching it moves nothing beside it.
  monitor_button_->setText(QStringLiteral("Hintergrundmonitor stoppen"));
  const int stop_width = monitor_button_->sizeHint().width();
  monitor_button_->setText(QStringLiteral("Hintergrundmonitor starten"));
  monitor_button_->setFixedWidth(std::max(stop_width, monitor_button_->sizeHint().width()));
  buttons_.push_back(monitor_button_);
  buttons_.push_back(logs);
  monitor_row->addWidget(monitor_button_);
  monitor_row->addWidget(logs);
  stop_button_ = add_button(
      content, QStringLiteral("Stoppen"),
      [this] { guarded(QStringLiteral("Stoppen"), [this] { stop_all(); }); },
      QStringLiteral("Bricht die laufende Aktion und den Hintergrundmonitor ab. Was nicht "
                     "vollständig übertragen wurde, wird beim nächsten Lauf erneut hochgeladen."));
  // Nothing runs yet. From here on `update_stop` decides, from the running action and the
  // monitor's thread.
  stop_button_->setEnabled(false);
  buttons_.push_back(stop_button_);
  monitor_row->addWidget(stop_button_);
  monitor_row->addSpacing(12);
  progress_bar_ = new QProgressBar(content);
  progress_bar_->setObjectName(QStringLiteral("progress"));
  progress_bar_->setRange(0, 1000);
  progress_bar_->setValue(0);
  progress_bar_->setTextVisible(false);
  progress_bar_->setFixedWidth(120);
  monitor_row->addWidget(progress_bar_);
  monitor_row->addSpacing(12);
  auto* status = new StatusLabel(content);
  status->set_full_text(QStringLiteral("Bereit"));
  // Kept as a plain QLabel pointer, while `status_text` and `set_status` cast it statically back
  // to StatusLabel. Another kind of label put here would make those casts undefined.
  status_ = status;
  status_->setObjectName(QStringLiteral("status"));
  // The only stretching part of the row, so the status line gets whatever width the buttons and
  // the bar leave.
  monitor_row->addWidget(status_, 1);
  column->addLayout(monitor_row);
  column->addSpacing(6);
}

void TavrinApp::build_activity_log(QWidget* content, QVBoxLayout* column) {
  auto* group = new QGroupBox(QStringLiteral("Sitzungsstatus"), content);
  auto* group_layout = new QVBoxLayout(group);
  group_layout->setContentsMargins(6, 6, 6, 6);
  log_tabs_ = new QTabWidget(group);
  auto* session = new QWidget(log_tabs_);
  auto* session_layout = new QVBoxLayout(session);
  session_layout->setContentsMargins(0, 0, 0, 0);
  log_text_ = new QPlainTextEdit(session);
  log_text_->setReadOnly(true);
  // One event stays one line; long lines scroll sideways instead of breaking.
  log_text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  log_text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  log_text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Whole lines only, so the newest one is never cut in half.
  keep_whole_lines(log_text_, session);
  session_layout->addWidget(log_text_);
  session_layout->addStretch(1);
  log_tabs_->addTab(session, QStringLiteral("Protokoll"));
  // The panel calls back when the user wants the failed files sent again. The call is wrapped in
  // `guarded` because `retry_failed` throws when the profile of the list no longer exists.
  transfers_ = new TransferPanel(log_tabs_, [this] {
    guarded(QStringLiteral("Fehlgeschlagene erneut versuchen"), [this] { retry_failed(); });
  });
  log_tabs_->addTab(transfers_, QStringLiteral("Übertragungen"));
  // Beside the tabs, whichever is shown, where the row has room to spare.
  figures_ = new RunFigures(log_tabs_);
  log_tabs_->setCornerWidget(figures_, Qt::TopRightCorner);
  group_layout->addWidget(log_tabs_);
  // A taller window gives its room to the log and the transfer list.
  column->addWidget(group, 1);
}

// Finds a button by the text it shows now and gives null when none has it. Menu entries are not
// part of the search.
QPushButton* TavrinApp::button(const QString& label) const {
  for (QPushButton* b : buttons_) {
    if (b->text() == label) {
      return b;
    }
  }
  return nullptr;
}

// Runs the action and turns whatever it throws into log lines and a message. It returns normally
// either way, so a caller that goes on only after success needs its own sign of it, as
// `toggle_enabled` has in `saved`.
void TavrinApp::guarded(const QString& title, const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
    show_error(title, std::current_exception());
  }
}

// Reads the file anew, sorts the profiles for display, fills the list widget, restores the
// selection and passes the profiles on to the shared state. It runs after each saved or failed
// change, so the list follows the file and not what the window believes it has written.
void TavrinApp::load_profiles(bool auto_import) {
  // Assigned after the load has returned: if reading throws, the old profiles and the old list
  // stay together as they were.
  profiles_ = store_.load();
  if (auto_import && profiles_.empty() && services_.fling_accounts) {
    const auto imported = services_.fling_accounts();
    FlingMergeCounts counts;
    if (!imported.empty()) {
      // Only into a file that is still empty: a profile a command added
      // meanwhile means the user has begun without the import.
      profiles_ = store_.update([&](std::vector<Profile>& list) {
        if (list.empty()) {
          counts = merge_fling_profiles(list, imported);
        }
      });
    }
    if (counts.added > 0) {
      log_line(QStringLiteral("%1 Fling-Aufträge wurden inaktiv eingelesen.").arg(counts.added));
    }
  }
  // Has to be read before the lists below are rebuilt, because the selection is a row number that
  // only means something with the old `visible_profiles_`. On the first load the widget is empty
  // and nothing is remembered.
  const auto selected = selected_profile();
  const std::string remembered = selected ? selected->id : std::string();
  // Pairs of folded name and index, so each name is folded once instead of at every comparison.
  // For the file order "beta", "Alpha" the pairs are ("beta", 0) and ("alpha", 1), and sorting
  // shows Alpha before beta.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(profiles_.size());
  for (std::size_t i = 0; i < profiles_.size(); ++i) {
    keys.emplace_back(fold_case(to_valid_utf8(profiles_[i].name)), i);
  }
  // A stable sort leaves profiles with the same folded name in the order of the file, so they do
  // not swap places between two loads.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Row n of the widget has to be entry n of this vector, since `selected_profile` translates by
  // position. Both are therefore emptied and filled in the same order.
  visible_profiles_.clear();
  for (const auto& key : keys) {
    visible_profiles_.push_back(profiles_[key.second]);
  }
  // Clearing and refilling would otherwise send selection signals in the middle of the rebuild.
  // They are held back, and `selection_changed` is called once by hand at the end.
  const QSignalBlocker block(profile_list_);
  profile_list_->clear();
  for (const Profile& p : visible_profiles_) {
    profile_list_->addItem(list_line(p));
  }
  if (!visible_profiles_.empty()) {
    // The first row is taken when nothing was selected or the selected profile is gone. Otherwise
    // the selection follows the id, even if a new name moved the profile to another row.
    int row = 0;
    for (std::size_t i = 0; i < visible_profiles_.size(); ++i) {
      if (!remembered.empty() && visible_profiles_[i].id == remembered) {
        row = static_cast<int>(i);
        break;
      }
    }
    profile_list_->setCurrentRow(row);
  }
  // The worker threads hold the shared state, not this window's vectors, so every new list has to
  // be handed over here.
  shared_->publish_profiles(profiles_);
  selection_changed();
}

// Returns a copy, so that a caller may keep it across a dialog or give it to a worker while a
// reload replaces the lists. No selection, or a row that the vector does not cover, gives no
// profile.
std::optional<Profile> TavrinApp::selected_profile() const {
  const auto items = profile_list_->selectedItems();
  if (items.isEmpty()) {
    return std::nullopt;
  }
  const int row = profile_list_->row(items.first());
  if (row < 0 || static_cast<std::size_t>(row) >= visible_profiles_.size()) {
    return std::nullopt;
  }
  return visible_profiles_[static_cast<std::size_t>(row)];
}

// An unknown id leaves the selection as it is. A real change of the row emits the list's signal,
// which then updates the details.
void TavrinApp::select_profile(const std::string& id) {
  for (std::size_t i = 0; i < visible_profiles_.size(); ++i) {
    if (visible_profiles_[i].id == id) {
      profile_list_->setCurrentRow(static_cast<int>(i));
      return;
    }
  }
}

// Fills the detail pane for the selected profile and has its credentials looked up. It is also
// called without any new selection, whenever something the pane shows has changed, such as a held
// host key or a finished save.
void TavrinApp::selection_changed() {
  const auto p = selected_profile();
  auto set = [this](const char* key, const QString& value) {
    detail_values_.at(key)->setText(value);
  };
  if (!p) {
    // Besides the dashes the labels and their visibility are put back, because the profile shown
    // before may have hidden the host-key row or renamed it for a certificate.
    for (const auto& [key, label] : kDetailRows) {
      set(key, QString::fromUtf8(kDash));
      detail_labels_.at(key)->setText(QString::fromUtf8(label) + QLatin1Char(':'));
      detail_labels_.at(key)->setVisible(true);
      detail_values_.at(key)->setVisible(true);
    }
    return;
  }
  set("name", q(p->name));
  set("state", p->enabled ? QStringLiteral("aktiv") : QStringLiteral("inaktiv"));
  set("local", q(p->local_root));
  set("server", QStringLiteral("%1:%2").arg(q(p->host)).arg(p->port));
  set("remote", q(p->remote_root));
  set("security", security_description(p->security));
  // The trust of the mode: the host key for SFTP, the certificate's pin
  // for FTPS, nothing for plain FTP.
  const bool sftp = p->security == "sftp";
  // One row serves both kinds of trust. Its label follows the mode, and plain FTP, which has
  // neither a host key nor a certificate, hides label and value together.
  detail_labels_.at("host_key")
      ->setText(sftp ? QStringLiteral("SSH-Host-Key:") : QStringLiteral("TLS-Zertifikat:"));
  detail_labels_.at("host_key")->setVisible(sftp || p->uses_ftps());
  detail_values_.at("host_key")->setVisible(sftp || p->uses_ftps());
  QString trust;
  if (sftp) {
    trust = p->host_key_fingerprint.empty() ? QStringLiteral("nicht bestätigt")
                                            : q(p->host_key_fingerprint);
    // The note rests on an event of the running monitor. It goes away when the user confirms a key
    // or stops the monitor, as both take the id out of the set.
    if (host_key_held_.contains(p->id)) {
      trust += QStringLiteral(
          "\nDer Server zeigt einen anderen Host-Key; der Hintergrundmonitor lässt dieses Profil "
          "aus, bis ein Host-Key bestätigt ist.");
    }
  } else if (p->uses_ftps()) {
    trust = p->tls_certificate_fingerprint.empty()
                ? QStringLiteral("vom System geprüft")
                : QStringLiteral("bestätigt: %1").arg(q(p->tls_certificate_fingerprint));
    if (certificate_held_.contains(p->id)) {
      trust += QStringLiteral(
          "\nDer Server zeigt ein TLS-Zertifikat, dem nicht vertraut wird; der "
          "Hintergrundmonitor lässt dieses Profil aus, bis es bestätigt ist.");
    }
  }
  set("host_key", trust);
  // Asked afresh every time, off this thread: the last answer shows until
  // the new one comes.
  KeyringAnswer& answer = keyring_answers_[p->credential_id];
  // Answers are kept by credential id, so profiles with the same id share one. While a question is
  // open no second is sent; clicking through the list therefore does not pile up questions at a
  // slow store.
  if (!answer.asking) {
    answer.asking = true;
    answer.asked = std::chrono::steady_clock::now();
    keyring_->ask(*p);
  }
  show_credential_state();
  set("source", source_text(p->source));
}

// Only draws what the last answer said and never asks itself, which lets the poll call it as often
// as it likes while a question is open.
void TavrinApp::show_credential_state() {
  const auto p = selected_profile();
  if (!p) {
    return;
  }
  const KeyringAnswer& answer = keyring_answers_[p->credential_id];
  if (p->logs_in_with_key()) {
    show_key_login_state(*p, answer);
    return;
  }
  QString text;
  switch (answer.state) {
    case KeyringAnswer::State::stored:
      text = QString::fromUtf8(platform::CREDENTIAL_STORE_TEXTS.window_stored);
      break;
    case KeyringAnswer::State::missing:
      text = QStringLiteral("fehlen - bitte einmal eingeben");
      break;
    case KeyringAnswer::State::unreachable:
      text = QStringLiteral("Schlüsselbund nicht erreichbar");
      break;
    case KeyringAnswer::State::unknown:
      text = QStringLiteral("werden geprüft ...");
      break;
  }
  // Overrides the last known state once an open question is older than 2000 ms. The check happens
  // when the row is redrawn: with polls every 150 ms the fourteenth, after about 2100 ms, is the
  // first that can show it.
  if (answer.asking && std::chrono::steady_clock::now() - answer.asked > KEYRING_PATIENCE) {
    text = QStringLiteral("Schlüsselbund antwortet nicht");
  }
  detail_values_.at("credentials")->setText(text);
}

// A key profile needs no password: the row says how it logs in and, for an
// encrypted key file, whether the passphrase is stored.
void TavrinApp::show_key_login_state(const Profile& p, const KeyringAnswer& answer) {
  // Without a key file the agent is the only way named; with one, `ssh_agent` decides whether both
  // are. Notes about the store are then appended, for example "Anmeldung mit Schlüsseldatei,
  // Kennwort gespeichert; Passphrase gespeichert".
  QString text = p.ssh_key_file.empty() ? QStringLiteral("Anmeldung über den SSH-Agenten")
                 : p.ssh_agent
                     ? QStringLiteral("Anmeldung über den SSH-Agenten oder mit Schlüsseldatei")
                     : QStringLiteral("Anmeldung mit Schlüsseldatei");
  if (answer.state == KeyringAnswer::State::stored) {
    text += QStringLiteral(", Kennwort gespeichert");
  }
  // A store that is silent or out of reach comes first, because what it said earlier about the
  // passphrase may no longer hold.
  if (answer.asking && std::chrono::steady_clock::now() - answer.asked > KEYRING_PATIENCE) {
    text += QStringLiteral("; Schlüsselbund antwortet nicht");
  } else if (answer.state == KeyringAnswer::State::unreachable) {
    text += QStringLiteral("; Schlüsselbund nicht erreichbar");
  } else if (answer.passphrase) {
    // The field has three states: unset adds nothing to the row, and a set one says whether the
    // passphrase is there. The condition above tests that it is set, this line reads its value.
    text += *answer.passphrase
                ? QStringLiteral("; Passphrase gespeichert")
                : QStringLiteral("; Passphrase fehlt - bitte einmal 'Zugangsdaten' verwenden");
  }
  detail_values_.at("credentials")->setText(text);
}

// Takes the keys of the detail table and throws std::out_of_range for any other.
QString TavrinApp::detail(const std::string& key) const {
  return detail_values_.at(key)->text();
}

QString TavrinApp::detail_label(const std::string& key) const {
  return detail_labels_.at(key)->text();
}

// Gives the full status and not the cut one, so that a monitor pass can save it and put it back
// without losing its end.
QString TavrinApp::status_text() const {
  return static_cast<const StatusLabel*>(status_)->full_text();
}

void TavrinApp::log_names(const QString& what, const std::vector<std::string>& names) {
  if (names.empty()) {
    return;
  }
  // A few names tell what happened; the transfer log keeps them all.
  log_line(what + QStringLiteral(": ") + q(name_list(names, 5)));
}

void TavrinApp::set_status(const QString& text) {
  static_cast<StatusLabel*>(status_)->set_full_text(text);
}

// A null pointer means that nothing is running and puts the bar back to empty.
void TavrinApp::show_progress(const Progress* progress) {
  if (progress == nullptr) {
    progress_bar_->setRange(0, 1000);
    progress_bar_->setValue(0);
    return;
  }
  const BarState bar = bar_state(*progress);
  // The range has to be set before the value: QProgressBar ignores a value outside its present
  // range, so a larger one for the new maximum would be lost.
  progress_bar_->setRange(0, bar.maximum);
  progress_bar_->setValue(bar.value);
  // A style may judge a step of the value too small to repaint (the
  // Windows styles measure it against their chunk width); the bar is
  // small and always drawn anew.
  progress_bar_->update();
}

// Called where an action begins or ends and also at every poll, since the monitor's thread ends
// some time after it was told to, without a call from here.
void TavrinApp::update_stop() {
  stop_button_->setEnabled(busy_ || monitor_.running());
}

// Asks for the end and does not wait for it. `busy_` stays set until the action's closing event
// arrives, so no new action can start in between. The monitor is running when it is toggled here,
// so toggling means stopping.
void TavrinApp::stop_all() {
  if (busy_) {
    shared_->action_cancel.request();
    log_line(QStringLiteral("Abbruch angefordert."));
  }
  if (monitor_.running()) {
    toggle_monitor();
  }
}

QString TavrinApp::activity_log() const {
  return log_text_->toPlainText();
}

void TavrinApp::log_line(const QString& text) {
  // A selection the user made (to copy lines) keeps its extent; appending
  // at its end would otherwise take every new line into it.
  QTextCursor selection = log_text_->textCursor();
  const bool selected = selection.hasSelection();
  const int anchor = selection.anchor();
  const int position = selection.position();
  log_text_->appendPlainText(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) +
                             QStringLiteral(" | ") + text);
  if (selected) {
    // Sets the fixed end first and then drags the other one back, which keeps the direction: a
    // selection made backwards from 10 to 4 has its anchor at 10 again, and extending it with the
    // keyboard goes on from 4.
    selection.setPosition(anchor);
    selection.setPosition(position, QTextCursor::KeepAnchor);
    log_text_->setTextCursor(selection);
  }
  // Done last, so the newest line is in view even if restoring the selection has scrolled the
  // text.
  log_text_->verticalScrollBar()->setValue(log_text_->verticalScrollBar()->maximum());
}

// Writes the failure to the log file, then to the window's log, and shows it last, so the records
// exist before a dialog waits for the user. The error's type decides which dialog follows. The
// pointer must not be null.
void TavrinApp::show_error(const QString& title, const std::exception_ptr& error) {
  const QString message = what_of(error);
  try {
    log_error(logger_, (title + QStringLiteral(": ") + message).toStdString(), error);
    logger_->flush();  // failures are rare and should be on disk when the user looks
  } catch (...) {
    // The log is best effort here; the user still sees the message.
  }
  log_line(QStringLiteral("FEHLER | ") + title + QStringLiteral(": ") + message);
  try {
    // Thrown once more only to sort it by type. A host key mismatch and a refused certificate have
    // their own dialogs and return; anything else falls through the empty handler to the plain
    // message at the end.
    std::rethrow_exception(error);
  } catch (const HostKeyMismatchError& mismatch) {
    // The action's label names the profile the warning is about.
    prompter_.message(this, MessageKind::error, QString::fromUtf8(HOST_KEY_WARNING_TITLE),
                      title + QStringLiteral("\n\n") + host_key_mismatch_message(mismatch));
    return;
  } catch (const CertificateRejectedError& refused) {
    // Leads on to the question whether to trust this certificate. That method catches its own
    // failures and reports them through `show_error` again, with a title of its own.
    offer_certificate_trust(refused.details());
    return;
  } catch (...) {
  }
  prompter_.message(this, MessageKind::error, title, message);
}

// Has already told the user when it returns nothing, so callers simply return.
std::optional<Profile> TavrinApp::require_profile() {
  auto p = selected_profile();
  if (!p) {
    prompter_.message(this, MessageKind::warning, QStringLiteral("Kein Profil"),
                      QStringLiteral("Bitte zuerst ein FTP-Profil auswählen."));
  }
  return p;
}

// Guards an edit against overwriting someone else's. It is called inside a store update, on the
// list the store hands over, and compares the whole profile with the one the edit began from. The
// two exception types let the caller tell a conflict it can resolve from a profile that is gone.
// The returned reference points into `list` and ends with any insertion or removal there.
Profile& TavrinApp::unchanged_in(std::vector<Profile>& list, const Profile& original) const {
  for (Profile& p : list) {
    if (p.id == original.id) {
      if (p != original) {
        throw ProfileChangedElsewhere(
            "Das Profil '" + original.name +
            "' wurde inzwischen außerhalb dieses Fensters geändert (etwa über die "
            "Kommandozeile). Die Liste zeigt jetzt den aktuellen Stand; bitte die "
            "Änderung dort erneut vornehmen.");
      }
      return p;
    }
  }
  throw NotFoundError("Das Profil '" + original.name +
                      "' steht nicht mehr in der Profildatei; die Liste zeigt jetzt den "
                      "aktuellen Stand.");
}

// Finds the profile by id in the list the store hands over and lets `change` set its fields there.
// Fields that `change` leaves alone keep the value of the file, even where this window still shows
// an older one. A missing profile throws, and `name` is there just for that message.
void TavrinApp::change_profile(const std::string& id, const std::string& name,
                               const std::function<void(Profile&)>& change) {
  save_change([&](std::vector<Profile>& list) {
    for (Profile& x : list) {
      if (x.id == id) {
        change(x);
        return;
      }
    }
    throw NotFoundError("Das Profil '" + name + "' steht nicht mehr in der Profildatei.");
  });
}

// The way by which changes made in this window get saved. `change` works on the store's list and
// not on `profiles_`; an exception from it leaves through the store, and the caller still gets it
// after the reload.
void TavrinApp::save_change(const std::function<void(std::vector<Profile>&)>& change) {
  try {
    (void)store_.update(change);
  } catch (...) {
    // Reloaded on failure as well, because the failure often means that the file differs from what
    // is shown. The messages of `unchanged_in` promise the user the current state in the list.
    load_profiles(false);
    throw;
  }
  load_profiles(false);
}

// ---- Profile actions ----

void TavrinApp::import_fling() {
  FlingMergeCounts counts;
  // Read before the update begins, so a failure to read Fling's accounts never touches the profile
  // file. Without such a service the list is empty, and the message reports what merging nothing
  // gave.
  const auto imported =
      services_.fling_accounts ? services_.fling_accounts() : std::vector<Profile>{};
  save_change([&](std::vector<Profile>& list) { counts = merge_fling_profiles(list, imported); });
  const QString text = QStringLiteral(
                           "Fling-Import abgeschlossen: %1 neu, %2 aktualisiert. Neue Profile "
                           "bleiben bis zur bewussten Aktivierung inaktiv.")
                           .arg(counts.added)
                           .arg(counts.refreshed);
  log_line(text);
  prompter_.message(this, MessageKind::information, QStringLiteral("Fling-Import"), text);
}

// Cancelling the dialog changes nothing. After saving, the reload keeps the earlier selection; the
// new profile is selected by itself when the list was empty before.
void TavrinApp::new_profile() {
  const auto made = prompter_.edit_profile(this, std::nullopt);
  if (!made) {
    return;
  }
  guarded(QStringLiteral("Profil konnte nicht gespeichert werden"),
          [&] { save_change([&](std::vector<Profile>& list) { list.push_back(*made); }); });
}

// Repeats until the edit is saved, fails with a message or is cancelled. `base` is the state the
// file must still have for the save to go through, and `shown` is what the dialog opens with. They
// start out equal and part when a conflict is answered with "Nein".
void TavrinApp::edit_profile() {
  const auto original = require_profile();
  if (!original) {
    return;
  }
  // What the edit started from, and what the dialog shows.
  Profile base = *original;
  Profile shown = *original;
  for (;;) {
    const auto edited = prompter_.edit_profile(this, shown);
    if (!edited) {
      return;
    }
    std::optional<Profile> now;
    guarded(QStringLiteral("Profil konnte nicht gespeichert werden"), [&] {
      try {
        // Check and replacement happen in the same store update, on the same list. A check made
        // before the update would miss a change that arrives between the two.
        save_change([&](std::vector<Profile>& list) { unchanged_in(list, base) = *edited; });
      } catch (const ProfileChangedElsewhere&) {
        // The conflict is resolved by asking again, so the exception ends here and just the
        // current state is carried out through `now`. If the profile has vanished since, there is
        // nothing to ask about, and the exception goes on to `guarded` as an ordinary message.
        for (const Profile& p : store_.load()) {
          if (p.id == base.id) {
            now = p;
          }
        }
        if (!now) {
          throw;
        }
      }
    });
    if (!now) {
      return;  // saved, or failed with its message
    }
    // Nothing typed is lost: the dialog comes back, with the new state, or
    // with the fields the user changed laid over it.
    const bool load_new = prompter_.question(
        this, QStringLiteral("Profil wurde geändert"),
        QStringLiteral("Das Profil '%1' wurde inzwischen außerhalb dieses Fensters geändert "
                       "(etwa über die Kommandozeile).\n\nDen neuen Stand laden und die "
                       "Eingaben verwerfen? Bei \"Nein\" bleiben Ihre Änderungen im Dialog, "
                       "übertragen auf den neuen Stand.")
            .arg(q(base.name)));
    // Example: the edit began with port 21 and the user typed 22, while a command changed the user
    // name. "Ja" shows the new user name with port 21, "Nein" the new user name with port 22.
    shown = load_new ? *now : changes_over(base, *edited, *now);
    // The next save is compared with the state just shown. With the old `base` it would meet the
    // same difference again and never get through.
    base = *now;
  }
}

// Takes the profile out of the file after a question. It goes by id alone, so a profile that was
// edited elsewhere in the meantime is removed all the same.
void TavrinApp::delete_profile() {
  const auto p = require_profile();
  if (!p) {
    return;
  }
  if (!prompter_.question(
          this, QStringLiteral("Profil entfernen"),
          QStringLiteral("Profil '%1' entfernen?\n\n%2")
              .arg(q(p->name),
                   QString::fromUtf8(platform::CREDENTIAL_STORE_TEXTS.window_not_deleted)))) {
    return;
  }
  guarded(QStringLiteral("Profil konnte nicht gespeichert werden"), [&] {
    save_change([&](std::vector<Profile>& list) {
      // The first profile of that id, as the list showed it.
      const auto it =
          std::find_if(list.begin(), list.end(), [&](const Profile& x) { return x.id == p->id; });
      // Already gone from the file means that the wish is fulfilled, so this is no error, unlike
      // in the methods that want to change a profile.
      if (it != list.end()) {
        list.erase(it);
      }
    });
  });
}

void TavrinApp::toggle_enabled() {
  const auto p = require_profile();
  if (!p) {
    return;
  }
  // The target is fixed from what the user saw and then assigned, not flipped in the file. If the
  // list shows "inaktiv" and a command has activated the profile meanwhile, the click still ends
  // with an active one.
  const bool enabled = !p->enabled;
  bool saved = false;
  guarded(QStringLiteral("Profil konnte nicht gespeichert werden"), [&] {
    save_change([&](std::vector<Profile>& list) {
      for (Profile& x : list) {
        if (x.id == p->id) {
          x.enabled = enabled;
          return;
        }
      }
      throw NotFoundError("Das Profil '" + p->name + "' steht nicht mehr in der Profildatei.");
    });
    // Reached only when the save did not throw. `guarded` hides the failure from the code after
    // it, and without this flag the log would report a change that never happened.
    saved = true;
  });
  if (saved) {
    log_line(QStringLiteral("%1: Monitor %2.")
                 .arg(q(p->name),
                      enabled ? QStringLiteral("aktiviert") : QStringLiteral("deaktiviert")));
  }
}

// Asks for user name, password and, where the key file needs one, a passphrase, then hands all of
// it to the credential worker. Cancelling any of the questions stores nothing. The outcome comes
// back later as an event for `on_credentials_saved`.
void TavrinApp::set_credentials() {
  const auto p = require_profile();
  if (!p) {
    return;
  }
  const QString title = QStringLiteral("Zugangsdaten für '%1'").arg(q(p->name));
  const auto user =
      prompter_.text(this, title, QStringLiteral("Benutzername:"), q(p->username), false);
  if (!user) {
    return;
  }
  // A key profile may go without a password: an empty one stores none.
  const bool by_key = p->logs_in_with_key();
  auto password =
      prompter_.text(this, title,
                     (by_key ? QStringLiteral("Kennwort (leer: nur mit Schlüssel anmelden):\n\n")
                             : QStringLiteral("Kennwort:\n\n")) +
                         QString::fromUtf8(platform::CREDENTIAL_STORE_TEXTS.window_password_note),
                     QString(), true);
  if (!password) {
    return;
  }
  std::string secret = password->toStdString();
  // The dialog's text is overwritten as soon as it has been copied. From here on `secret` holds
  // the password until it is moved to the worker or wiped.
  password->fill(QChar(u'\0'));
  // The key file is the user's own, read at once; only an encrypted one
  // needs its passphrase asked.
  std::optional<std::string> passphrase;
  if (key_file_has_passphrase(*p)) {
    auto typed = prompter_.text(
        this, title,
        QStringLiteral("Passphrase der Schlüsseldatei %1:").arg(q(printable(p->ssh_key_file))),
        QString(), true);
    if (!typed) {
      // Leaving at the passphrase question abandons the password too, so its copy is cleared
      // before the return.
      wipe(secret);
      return;
    }
    passphrase = typed->toStdString();
    typed->fill(QChar(u'\0'));
  }
  // Written off this thread: a store that hangs must not freeze the window.
  keyring_->store(*p, user->trimmed().toStdString(), std::move(secret), std::move(passphrase));
  log_line(QStringLiteral("Zugangsdaten für '%1' werden gespeichert ...").arg(q(p->name)));
}

// Finishes what `set_credentials` began, on the window's thread. The event carries the profile as
// it was when the user typed, and the user name in its label.
void TavrinApp::on_credentials_saved(const Event& event) {
  const Profile& p = event.profile;
  // A key profile may have stored no password: the next answer tells.
  keyring_answers_[p.credential_id].state = event.error || p.logs_in_with_key()
                                                ? KeyringAnswer::State::unknown
                                                : KeyringAnswer::State::stored;
  // The cause goes to the log file, while the user gets a text made for credential failures. The
  // file still names the old user, since the name is saved only after the store has accepted the
  // secret.
  if (event.error) {
    const QString title = QStringLiteral("Zugangsdaten konnten nicht gespeichert werden");
    log_error(logger_, title.toStdString(), event.error);
    const QString text = q(credential_failure_text(event.error));
    log_line(QStringLiteral("FEHLER | %1: %2").arg(title, text));
    prompter_.message(this, MessageKind::error, title, text);
    selection_changed();
    return;
  }
  const std::string& username = event.label;
  guarded(QStringLiteral("Zugangsdaten"), [&] {
    // A new user name has to go into the profile file too. Saving reloads the list, which also
    // refreshes the credential row; with the same name nothing is written and the row is refreshed
    // directly. A profile removed in the meantime is simply not found, and nothing changes.
    if (username != p.username) {
      save_change([&](std::vector<Profile>& list) {
        for (Profile& x : list) {
          if (x.id == p.id) {
            x.username = username;
            return;
          }
        }
      });
    } else {
      selection_changed();
    }
  });
  log_line(QStringLiteral("Zugangsdaten für '%1' sicher gespeichert.").arg(q(p.name)));
}

// First half of confirming a key: checks that it applies, then has a worker ask the server. The
// second half, `confirm_host_key`, follows when the probe's result event arrives.
void TavrinApp::trust_host_key() {
  const auto p = require_profile();
  if (!p) {
    return;
  }
  if (p->security != "sftp") {
    prompter_.message(this, MessageKind::information, QStringLiteral("SFTP-Host-Key"),
                      QStringLiteral("Das Profil '%1' verwendet nicht SFTP.").arg(q(p->name)));
    return;
  }
  // Asked here rather than by `begin_action`, because the probe has its own status text and writes
  // no start line to the log. `mark_busy` itself does not check.
  if (busy_) {
    prompter_.message(this, MessageKind::information, QStringLiteral("Bitte warten"),
                      QStringLiteral("Es läuft bereits eine FTP-Aktion."));
    return;
  }
  // The probe runs on a worker so the window keeps answering while a slow
  // or silent server is asked; the prompt follows when its event arrives.
  mark_busy(
      QStringLiteral("SSH-Host-Key von %1:%2 wird abgefragt ...").arg(q(p->host)).arg(p->port));
  // The worker gets the shared state and a copy of the profile, but not this window. It can
  // therefore still finish when the window is already gone, and a reload of the list does not
  // change what it works on.
  action_.start("tavrin-action", [shared = shared_, profile = *p] { run_probe(*shared, profile); });
}

// Shows the key the server presented and has the user type the fingerprint received from the host.
// Cancelling leaves the profile and its held mark as they were.
void TavrinApp::confirm_host_key(const Profile& p, const HostKeyInfo& key) {
  const auto typed = prompter_.text(
      this, QStringLiteral("SSH-Host-Key extern bestätigen"),
      QStringLiteral("Profil: %1\nServer: %2:%3\nAlgorithmus: %4\nLive empfangen: %5\n\n"
                     "Vergleichen Sie den Fingerprint mit einer unabhängigen Angabe des Hosters. "
                     "Geben Sie danach den dort bestätigten SHA256-Fingerprint vollständig ein:")
          .arg(q(p.name), q(p.host))
          .arg(p.port)
          .arg(q(key.algorithm), q(key.fingerprint)),
      QString(), false);
  if (!typed) {
    return;
  }
  // The result is not used, so a refusal has to come as an exception; it leaves before the held
  // mark and the file are touched. For that reason this check must stay ahead of both.
  verify_host_key_fingerprint(typed->toStdString(), key.fingerprint);
  // The monitor takes the profile up again once it sees the new key.
  host_key_held_.erase(p.id);
  // Saves the presented fingerprint and not the typed text, so the stored form does not depend on
  // how the user wrote it.
  change_profile(p.id, p.name, [&](Profile& x) { x.host_key_fingerprint = key.fingerprint; });
  log_line(
      QStringLiteral("SSH-Host-Key für '%1' bestätigt: %2").arg(q(p.name), q(key.fingerprint)));
  prompter_.message(this, MessageKind::information, QStringLiteral("SFTP-Host-Key bestätigt"),
                    QStringLiteral("Gespeichert für '%1': %2 %3")
                        .arg(q(p.name), q(key.algorithm), q(key.fingerprint)));
}

// Called from `show_error` after a refused certificate. The user first decides whether to go on
// and then types the fingerprint confirmed by the host; the pin is saved if the two agree.
void TavrinApp::offer_certificate_trust(const CertificateDetails& certificate) {
  const QString profile_name = q(name_of(profiles_, certificate.profile_id));
  if (!prompter_.certificate_refused(this, QString::fromUtf8(CERTIFICATE_WARNING_TITLE),
                                     QStringLiteral("Profil: %1\n\n").arg(profile_name) +
                                         certificate_refusal_message(certificate))) {
    return;
  }
  // Failures are caught here because the call already comes out of error handling: the handler of
  // `guarded` is the one running, and nothing further up would catch an exception for it.
  try {
    const QString server = QStringLiteral("%1:%2").arg(q(certificate.host)).arg(certificate.port);
    const auto typed = prompter_.text(
        this, QStringLiteral("TLS-Zertifikat extern bestätigen"),
        QStringLiteral("Profil: ") + profile_name + QStringLiteral("\nServer: ") + server +
            QStringLiteral("\nLive empfangen: ") + q(certificate.fingerprint) +
            QStringLiteral("\n\nGeben Sie den Fingerprint, den Ihr Hoster bestätigt hat, "
                           "vollständig ein (SHA256:… oder die Hex-Form von openssl):"),
        QString(), false);
    if (!typed) {
      return;
    }
    verify_certificate_fingerprint(typed->toStdString(), certificate.fingerprint);
    // What gets pinned is what the server presented; the monitor takes the
    // profile up again once it sees it.
    certificate_held_.erase(certificate.profile_id);
    // Starts as the name in the window's list, or the id if the profile is not there, for the
    // message of a failed search. The change below replaces it with the name in the file, which
    // the log and the message then use.
    std::string name = profile_name.toStdString();
    change_profile(certificate.profile_id, name, [&](Profile& x) {
      x.tls_certificate_fingerprint = certificate.fingerprint;
      name = x.name;
    });
    log_line(QStringLiteral("TLS-Zertifikat für '%1' bestätigt: %2")
                 .arg(q(name), q(certificate.fingerprint)));
    prompter_.message(this, MessageKind::information, QStringLiteral("TLS-Zertifikat bestätigt"),
                      QStringLiteral("Gespeichert: %1\nDas Profil '%2' verwendet ab jetzt genau "
                                     "dieses Zertifikat.")
                          .arg(q(certificate.fingerprint), q(name)));
  } catch (...) {
    show_error(QStringLiteral("TLS-Zertifikat konnte nicht bestätigt werden"),
               std::current_exception());
  }
}

// ---- Background actions ----

void TavrinApp::baseline_selected() {
  const auto p = require_profile();
  if (!p) {
    return;
  }
  if (!prompter_.question(
          this, QStringLiteral("Baseline setzen"),
          QStringLiteral("Den aktuellen Stand von '%1' als bereits vorhanden merken?\n\nDabei wird "
                         "nichts hochgeladen. Künftig werden nur neuere Änderungen erkannt.")
              .arg(q(p->name)))) {
    return;
  }
  // The work holds its own copy of the profile, since it runs on another thread and the window may
  // reload its list meanwhile.
  start_background(QStringLiteral("Baseline für %1").arg(q(p->name)),
                   [profile = *p](UploadEngine& engine, ProgressObserver* observer) {
                     return engine.baseline(profile, std::nullopt, std::nullopt, observer);
                   });
}

// Has two ways. Without the preview the upload starts at once. With it a worker first works out
// the plan, its event leads to `show_plan`, and the upload starts as a second action if the user
// agrees.
void TavrinApp::upload_selected() {
  const auto p = require_profile();
  if (!p) {
    return;
  }
  if (!preview_) {
    start_upload(*p);
    return;
  }
  const QString label = QStringLiteral("Vorschau für %1").arg(q(p->name));
  if (!begin_action(label)) {
    return;
  }
  action_.start("tavrin-action", [shared = shared_, label = label.toStdString(), profile = *p] {
    run_plan(*shared, label, profile);
  });
}

void TavrinApp::start_upload(const Profile& profile) {
  start_background(QStringLiteral("Änderungen für %1").arg(q(profile.name)),
                   [profile](UploadEngine& engine, ProgressObserver* observer) {
                     return engine.run_changed(profile, std::nullopt, std::nullopt, false, false,
                                               observer);
                   });
  if (busy_) {
    action_profile_id_ = profile.id;
  }
}

// Ends the planning action first, as `begin_action` would refuse the upload while `busy_` is still
// set. The profile is then looked up again by id, because it may have been changed or removed
// while the plan was made.
void TavrinApp::show_plan(const Event& event) {
  end_action(QStringLiteral("Bereit"));
  log_line(q(event.label) + QStringLiteral(": ") + plan_summary(plan_preview(event.result)));
  const auto it = std::find_if(profiles_.begin(), profiles_.end(),
                               [&](const Profile& p) { return p.id == event.profile.id; });
  if (it == profiles_.end()) {
    return;  // removed meanwhile
  }
  // The run takes the profile as the file holds it now, as every run does.
  const Profile profile = *it;
  if (prompter_.confirm_plan(this, preview_title(q(profile.name)), plan_preview(event.result))) {
    start_upload(profile);
  } else {
    log_line(
        QStringLiteral("Hochladen für %1 nach der Vorschau abgebrochen.").arg(q(profile.name)));
  }
}

// Sends the failed files of the transfer list again. The profile is the one that list belongs to,
// whatever is selected now; if it no longer exists this throws, and the callback in
// `build_activity_log` turns that into a message.
void TavrinApp::retry_failed() {
  const std::string id = transfers_->profile_id();
  const auto it = std::find_if(profiles_.begin(), profiles_.end(),
                               [&](const Profile& p) { return p.id == id; });
  if (it == profiles_.end()) {
    throw NotFoundError("Das Profil dieser Übertragungen steht nicht mehr in der Profildatei.");
  }
  const Profile profile = *it;
  std::vector<fs::path> files;
  // The list holds names relative to the profile, the engine wants paths: with the local folder
  // /home/web the name css/a.css becomes /home/web/css/a.css.
  for (const std::string& name : transfers_->model().failed_uploads()) {
    files.push_back(profile.local_path() / platform::path_from_utf8(name));
  }
  if (files.empty()) {
    return;
  }
  start_background(QStringLiteral("Erneuter Versuch für %1").arg(q(profile.name)),
                   [profile, files](UploadEngine& engine, ProgressObserver* observer) {
                     return engine.upload_paths(profile, files, false, observer);
                   });
  if (busy_) {
    action_profile_id_ = profile.id;
  }
}

void TavrinApp::set_preview_enabled(bool enabled) {
  preview_ = enabled;
  save_preview_setting(paths_, enabled);
}

void TavrinApp::show_files(const Event& event) {
  // The bar's owner owns the list: the action while one runs, else the
  // monitor's pass.
  if (event.monitor_pass == busy_) {
    // Equal in two cases: a monitor pass reports while an action runs (true, true), or an action's
    // list arrives after that action has ended (false, false). Neither may replace the list on
    // show.
    return;
  }
  // A new run brings its list to the front; the user may turn back to the
  // log while it runs.
  if (transfers_->apply(event.run, q(event.label),
                        event.monitor_pass ? event.profile.id : action_profile_id_, *event.files)) {
    log_tabs_->setCurrentWidget(transfers_);
  }
}

void TavrinApp::verify_selected() {
  const auto p = require_profile();
  if (!p) {
    return;
  }
  check_server(*p, false);
}

// Runs the check on a worker, with or without repairing. `show_verify_result` gets the outcome of
// both and may call this again with `repair` set, so a repair that leaves differences can be
// offered another round.
void TavrinApp::check_server(const Profile& profile, bool repair) {
  const QString label =
      (repair ? QStringLiteral("Reparatur für %1") : QStringLiteral("Serverprüfung für %1"))
          .arg(q(profile.name));
  if (!begin_action(label)) {
    return;
  }
  action_.start("tavrin-action", [shared = shared_, label = label.toStdString(), profile, repair] {
    run_verify(*shared, label, profile,
               VerifyOptions{.content = true, .repair = repair, .state_key = {}});
  });
}

// Expects the check to have been ended already, since the repair it may start goes through
// `begin_action` again. Status and log are written before the dialog opens, and a profile removed
// meanwhile gets no dialog.
void TavrinApp::show_verify_result(const QString& label, const VerifyResult& r) {
  set_status(r.exit_status() == 0   ? QStringLiteral("Bereit")
             : r.exit_status() == 1 ? QStringLiteral("Abweichungen gefunden")
                                    : QStringLiteral("Mit Fehlern beendet"));
  log_line(QStringLiteral("%1: Geprüft=%2, Fehlend=%3, Abweichend=%4, Nur auf dem Server=%5, "
                          "Lokal neu=%6, Lokal geändert=%7, Erneut hochgeladen=%8, Fehler=%9")
               .arg(label)
               .arg(r.checked)
               .arg(r.missing.size())
               .arg(r.different.size())
               .arg(r.extra.size())
               .arg(r.unrecorded.size())
               .arg(r.changed_locally.size())
               .arg(r.repaired.size())
               .arg(r.failed));
  for (const auto& m : r.messages) {
    log_line(q(m));
  }
  const auto it = std::find_if(profiles_.begin(), profiles_.end(),
                               [&](const Profile& p) { return p.id == r.profile_id; });
  if (it == profiles_.end()) {
    return;  // removed meanwhile: nothing left to repair
  }
  const Profile profile = *it;
  if (prompter_.verify_outcome(this, verify_title(q(profile.name)), verify_outcome_text(r),
                               repair_possible(r))) {
    check_server(profile, true);
  }
}

// Whoever gets true has to start a worker whose closing event leads to `end_action`. Otherwise
// `busy_` stays set and every later action is turned away. False means that the user has already
// been told.
bool TavrinApp::begin_action(const QString& label) {
  if (busy_) {
    prompter_.message(this, MessageKind::information, QStringLiteral("Bitte warten"),
                      QStringLiteral("Es läuft bereits eine FTP-Aktion."));
    return false;
  }
  mark_busy(label + QStringLiteral(" läuft ..."));
  log_line(label + QStringLiteral(" gestartet."));
  return true;
}

void TavrinApp::mark_busy(const QString& status) {
  busy_ = true;
  // The previous action has posted its end: nothing of it checks any more.
  shared_->action_cancel.reset();
  // A fresh one for each action, so that rate and time left are not reckoned from the figures of
  // the previous run.
  progress_text_ = ProgressText();
  // The bar and the status line now belong to the action. Were this left set, the end of a monitor
  // pass after the action would put back a status saved before it.
  monitor_moving_ = false;
  set_status(status);
  show_progress(nullptr);
  figures_->show_figures(nullptr);
  transfers_->set_busy(true);
  update_stop();
}

// Counterpart of `mark_busy`. Handlers call it before they open a dialog or start a follow-up
// action, because both need the window to be free again.
void TavrinApp::end_action(const QString& status) {
  busy_ = false;
  set_status(status);
  show_progress(nullptr);
  figures_->show_figures(nullptr);
  transfers_->set_busy(false);
  action_profile_id_.clear();
  update_stop();
}

// Shared start of the engine actions. The worker reports progress and its outcome as events, so
// nothing is returned here, and a refusal by `begin_action` simply drops `work`.
void TavrinApp::start_background(const QString& label,
                                 std::function<RunResult(UploadEngine&, ProgressObserver*)> work) {
  if (!begin_action(label)) {
    return;
  }
  action_.start(
      "tavrin-action", [shared = shared_, label = label.toStdString(), work = std::move(work)] {
        run_action(*shared, label,
                   [&](ProgressObserver* observer) { return work(shared->engine, observer); });
      });
}

// Stops the monitor if its thread runs, else starts it. Stopping asks and does not wait: the
// button and the status change at once, while the thread ends on its own.
void TavrinApp::toggle_monitor() {
  if (monitor_.running()) {
    // Its pass ends at once too, not after its uploads.
    shared_->monitor_stop.set();
    shared_->monitor_cancel.request();
    // The notes about held profiles speak of a running monitor, so both sets are emptied before
    // the detail pane is drawn again.
    host_key_held_.clear();
    certificate_held_.clear();
    selection_changed();
    monitor_button_->setText(QStringLiteral("Hintergrundmonitor starten"));
    log_line(QStringLiteral("Hintergrundmonitor wird beendet."));
    set_monitor_state(MonitorState::off);
    return;
  }
  std::vector<Profile> enabled;
  for (const Profile& p : profiles_) {
    if (p.enabled) {
      enabled.push_back(p);
    }
  }
  // Nothing to watch means no thread. `start_with_monitor` relies on this: it looks at the monitor
  // afterwards and shows the window if it did not start.
  if (enabled.empty()) {
    prompter_.message(
        this, MessageKind::information, QStringLiteral("Keine aktiven Profile"),
        QStringLiteral(
            "Bitte mindestens ein Profil mit 'Aktiv/Inaktiv' für den Monitor aktivieren."));
    return;
  }
  // Both signals are still set from the last stop and have to be cleared before the thread starts,
  // or the new loop would find itself told to stop.
  shared_->monitor_stop.clear();
  shared_->monitor_cancel.reset();
  monitor_button_->setText(QStringLiteral("Hintergrundmonitor stoppen"));
  set_monitor_state(MonitorState::running);
  monitor_.start("tavrin-monitor", [shared = shared_, profiles = std::move(enabled)] {
    monitor_loop(*shared, profiles);
  });
}

// A single shot instead of a repeating timer: while a handler waits in a dialog the next poll is
// not armed yet, so later events stay in the queue and are handled in their order.
void TavrinApp::schedule_poll() {
  QTimer::singleShot(kPollMs, this, [this] { poll_events(); });
}

// Empties the queue and handles each event on the window's thread, where widgets may be touched.
// Once the window is closing it returns without arming the next poll, which ends the chain.
void TavrinApp::poll_events() {
  if (closing_) {
    return;
  }
  auto events = shared_->events.take_all();
  for (Event& event : events) {
    // Each event has its own handler for failures, so one that throws loses neither the rest of
    // the batch nor the next poll.
    try {
      handle_event(event);
    } catch (...) {
      show_error(QStringLiteral("Interner Fehler"), std::current_exception());
    }
    // Checked after every event, because a handler may have kept a dialog open in which the
    // program was told to close.
    if (closing_) {
      return;
    }
  }
  update_stop();
  // A store that does not answer says so once its patience ran out.
  if (const auto p = selected_profile()) {
    const auto answer = keyring_answers_.find(p->credential_id);
    // While an answer is outstanding the row is redrawn at each poll; that is how it comes to say
    // that the store does not answer without any event arriving.
    if (answer != keyring_answers_.end() && answer->second.asking) {
      show_credential_state();
    } else if (answer != keyring_answers_.end() &&
               answer->second.state == KeyringAnswer::State::unreachable &&
               std::chrono::steady_clock::now() - answer->second.asked > KEYRING_RETRY) {
      // Asks a store that was out of reach again, for the selected profile only. The clock
      // restarts here, so with a pause of 2000 ms and failures that come back at once, the
      // questions follow each other a little over two seconds apart.
      answer->second.asking = true;
      answer->second.asked = std::chrono::steady_clock::now();
      keyring_->ask(*p);
    }
  }
  schedule_poll();
}

// Turns one event into changes of the window. The kinds that close an action (result, error, plan,
// probe and verify results, probe errors) have to reach `end_action`, here or in the method they
// call. What `event.label` holds depends on the kind: mostly a text for the user, but for
// credential events the credential id or the user name.
void TavrinApp::handle_event(Event& event) {
  const QString label = q(event.label);
  switch (event.kind) {
    case EventKind::result: {
      const RunResult& r = event.result;
      // Deletions the user declined end the run as planned; a refusal of
      // the guard does not.
      end_action(r.exit_status() == 0 ? QStringLiteral("Bereit")
                                      : QStringLiteral("Mit Fehlern beendet"));
      QString summary =
          QStringLiteral("%1: Scan=%2, Upload=%3, Fehler=%4, Baseline=%5, noch in Bearbeitung=%6")
              .arg(label)
              .arg(r.scanned)
              .arg(r.uploaded)
              .arg(r.failed)
              .arg(r.baselined)
              .arg(r.skipped_unsettled);
      if (r.withheld_deletions != 0) {
        summary += QStringLiteral(", Löschungen zurückgehalten=%1").arg(r.withheld_deletions);
      }
      log_line(summary);
      log_names(QStringLiteral("Hochgeladen"), r.uploaded_names);
      log_names(QStringLiteral("Gelöscht"), r.deleted_names);
      for (const auto& m : r.messages) {
        log_line(q(m));
      }
      break;
    }
    case EventKind::error:
      if (is_interruption(event.error)) {
        // Stopped on request: nothing went wrong, and nothing half done
        // was recorded.
        end_action(QStringLiteral("Abgebrochen"));
        log_line(label + QStringLiteral(" abgebrochen."));
        break;
      }
      end_action(QStringLiteral("Fehler"));
      show_error(label, event.error);
      break;
    // An error that closes no action: it is shown, while `busy_` and the status line stay as they
    // are.
    case EventKind::error_only:
      show_error(label, event.error);
      break;
    case EventKind::monitor:
      log_line(label);
      // The log takes every line of the monitor, the tray only trouble, and none after the
      // monitor's thread has ended.
      if (event.trouble && tray_ && monitor_.running()) {
        tray_->pass_failed(label);
      }
      break;
    case EventKind::notice: {
      const QString line = label + QStringLiteral(": ") + QString::fromStdString(event.text);
      log_line(line);
      set_status(line);
      break;
    }
    case EventKind::progress:
      // Progress that arrives when no action is running has no bar to move and is dropped.
      if (busy_) {
        // The terminal's figures: bytes, share, rate and time left.
        set_status(label + QStringLiteral(" läuft ... ") +
                   QString::fromStdString(
                       progress_text_.describe(event.progress, std::chrono::steady_clock::now())));
        show_progress(&event.progress);
        figures_->show_figures(&progress_text_);
      }
      break;
    case EventKind::monitor_progress:
      show_monitor_progress(label, event);
      break;
    case EventKind::monitor_certificate:
      // An event can still be in the queue when the monitor has ended. Its note would then stay in
      // the detail pane, as the sets were emptied when the monitor was stopped.
      if (monitor_.running()) {
        certificate_held_.insert(event.profile.id);
        selection_changed();
      }
      break;
    case EventKind::monitor_host_key:
      // Logged with its cause already; the detail pane says why the monitor
      // passes the profile by.
      if (monitor_.running()) {
        host_key_held_.insert(event.profile.id);
        selection_changed();
      }
      break;
    case EventKind::probe_result:
      // The probe is over, so the window is released before the user takes time to compare
      // fingerprints.
      end_action(QStringLiteral("Bereit"));
      // Caught here to give a wrong fingerprint its own title; left to `poll_events` it would be
      // reported as an internal error.
      try {
        confirm_host_key(event.profile, event.key);
      } catch (...) {
        show_error(QStringLiteral("SFTP-Host-Key konnte nicht bestätigt werden"),
                   std::current_exception());
      }
      break;
    case EventKind::verify_result:
      // The empty text stands just for a moment: `show_verify_result` sets the status that fits
      // the outcome.
      end_action(QString());
      show_verify_result(label, *event.verify);
      break;
    case EventKind::credential_state: {
      // The label is the credential id here, the key under which `selection_changed` noted the
      // question. Clearing `asking` allows the next question, whether this one succeeded or
      // failed.
      KeyringAnswer& answer = keyring_answers_[event.label];
      answer.asking = false;
      if (event.error) {
        answer.state = KeyringAnswer::State::unreachable;
        log_error(logger_, "Schlüsselbund für " + event.label + " nicht abfragbar", event.error);
      } else {
        // A store that answers without an entry is "missing", which asks the user to type
        // something in; a failure above is "unreachable" and leads to another try instead.
        answer.state = event.stored ? KeyringAnswer::State::stored : KeyringAnswer::State::missing;
        answer.passphrase = event.passphrase_stored;
      }
      show_credential_state();
      break;
    }
    case EventKind::credentials_saved:
      on_credentials_saved(event);
      break;
    case EventKind::files:
      show_files(event);
      break;
    case EventKind::plan:
      show_plan(event);
      break;
    case EventKind::deletion_question:
      // Hands the user's decision back through the question object to the side that asked. The
      // answer is set once, after the dialog has closed.
      event.question->answer.set_value(ask_to_delete(label, *event.question));
      break;
    case EventKind::probe_error:
      end_action(QStringLiteral("Fehler"));
      show_error(QStringLiteral("SFTP-Host-Key konnte nicht bestätigt werden"), event.error);
      break;
  }
}

// Lends the bar and the status line to a monitor pass while no action needs them. The first
// uploading or deleting step saves the status, further steps update it, and the end of the pass
// restores it.
void TavrinApp::show_monitor_progress(const QString& label, const Event& event) {
  if (busy_) {
    return;  // the bar and the status line are the action's
  }
  if (event.finished) {
    // A pass that never moved a file has taken nothing, so there is nothing to give back. The same
    // holds when an action has taken over since, as `mark_busy` clears this flag.
    if (monitor_moving_) {
      monitor_moving_ = false;
      set_status(status_after_pass_);
      show_progress(nullptr);
      figures_->show_figures(nullptr);
    }
    return;
  }
  // A pass that only looks (scan, listing) is not worth the status line.
  if (event.progress.phase != RunPhase::uploading && event.progress.phase != RunPhase::deleting) {
    return;
  }
  if (!monitor_moving_) {
    monitor_moving_ = true;
    // Example: "Hintergrundmonitor läuft" is saved here, gives way to the upload figures and
    // returns when the pass is finished. `set_monitor_state` may replace the saved text while the
    // pass is still going.
    status_after_pass_ = status_text();
    monitor_text_ = ProgressText();
  }
  set_status(label + QStringLiteral(": ") +
             QString::fromStdString(
                 monitor_text_.describe(event.progress, std::chrono::steady_clock::now())));
  show_progress(&event.progress);
  figures_->show_figures(&monitor_text_);
}

bool TavrinApp::ask_to_delete(const QString& label, const DeletionQuestion& question) {
  return prompter_.question(this, QString::fromUtf8(DELETION_QUESTION_TITLE),
                            deletion_question_text(label, question.names, question.limit));
}

// ---- Help, info, logs ----

void TavrinApp::open_local_help() {
  try {
    const fs::path page = local_help_path(paths_);
    services_.open_external(platform::utf8_from_path(page));
    const std::string text = "Lokale Anleitung geöffnet: " + platform::utf8_from_path(page);
    logger_->info(text);
    log_line(q(text));
  } catch (...) {
    show_error(QStringLiteral("Lokale Anleitung konnte nicht geöffnet werden"),
               std::current_exception());
  }
}

void TavrinApp::open_logs() {
  std::error_code ec;
  // Makes the folder if no run has done so yet, as a file manager cannot open one that is missing.
  // A folder that already exists is not an error and leaves `ec` clear.
  fs::create_directories(paths_.logs_dir, ec);
  if (ec) {
    return;
  }
  try {
    services_.open_external(platform::utf8_from_path(paths_.logs_dir));
  } catch (...) {
    show_error(QStringLiteral("Protokollordner konnte nicht geöffnet werden"),
               std::current_exception());
  }
}

void TavrinApp::show_help() {
  show_help_window(this, paths_);
}

// The click happens long after this method has returned, outside the guard of the menu entry, so
// the callback brings its own.
void TavrinApp::show_info() {
  show_info_window(this, paths_, [this](const QString& link) {
    guarded(QStringLiteral("Webseite konnte nicht geöffnet werden"),
            [&] { services_.open_external(link.toStdString()); });
  });
}

// ---- Tray, start at login, the profile file ----

void TavrinApp::build_tray() {
  // Without a factory, or when it yields no surface, `tray_` stays empty. The window then never
  // hides itself: closing it really closes it, and a start with the monitor shows it.
  std::unique_ptr<TraySurface> surface = services_.tray ? services_.tray() : nullptr;
  if (!surface) {
    return;
  }
  const auto toggle =
      guarded_command(QStringLiteral("Hintergrundmonitor"), &TavrinApp::toggle_monitor);
  TrayCommands commands;
  commands.show_window = [this] {
    // Undoes what hiding into the tray has set, so that closing the visible window can end the
    // program again.
    QApplication::setQuitOnLastWindowClosed(true);
    showNormal();
    raise();
    activateWindow();
  };
  commands.start_monitor = [this, toggle] {
    // Start and stop share one toggle, so the tray has to look first: a "start" sent while the
    // monitor runs would stop it.
    if (!monitor_.running()) {
      toggle();
    }
  };
  commands.stop_monitor = [this, toggle] {
    if (monitor_.running()) {
      toggle();
    }
  };
  commands.quit = [this] { quit_from_tray(); };
  // Takes the icon that `load_icon` gave the window, which is why the constructor calls that one
  // first.
  tray_ = std::make_unique<MonitorTray>(std::move(surface), windowIcon(), std::move(commands));
}

void TavrinApp::set_monitor_state(MonitorState state) {
  // What the status said before (a check's verdict) is no longer news, nor
  // is it what a pass under way gives back at its end.
  status_after_pass_ = state == MonitorState::running ? QStringLiteral("Hintergrundmonitor läuft")
                                                      : QStringLiteral("Bereit");
  // While an action or a pass owns the status line the text is only remembered; a pass writes it
  // when it ends.
  if (!busy_ && !monitor_moving_) {
    set_status(status_after_pass_);
  }
  if (tray_) {
    tray_->set_state(state);
  }
}

// Entry for a start at login. It hides the window only if there is a tray to bring it back and the
// monitor really runs; with no active profile the monitor declines, and the window is shown
// instead of leaving an invisible program.
void TavrinApp::start_with_monitor() {
  if (!monitor_.running()) {
    toggle_monitor();
  }
  if (tray_ && monitor_.running()) {
    // Without this, closing the last dialog opened while the main window is hidden would end the
    // program, and the monitor with it.
    QApplication::setQuitOnLastWindowClosed(false);
    hide();
  } else {
    show();
  }
}

void TavrinApp::toggle_start_at_login() {
  // A click flips the check mark before the handler runs, so this is already the state the user
  // wants.
  const bool wanted = login_start_->isChecked();
  try {
    if (!services_.set_start_at_login) {
      platform::set_autostart(kLoginEntry,
                              wanted ? login_command(paths_) : std::vector<std::string>{});
    } else {
      services_.set_start_at_login(wanted);
    }
  } catch (...) {
    // The mark goes back to what still holds, since the change failed. setChecked does not emit
    // `triggered`, so this does not call the method again; the exception goes on to `guarded` for
    // the message.
    login_start_->setChecked(!wanted);
    throw;
  }
  log_line(wanted ? QStringLiteral("Tavrin startet beim Anmelden mit dem Hintergrundmonitor.")
                  : QStringLiteral("Tavrin startet nicht mehr beim Anmelden."));
}

// Sets `quitting_` first, which makes `closeEvent` skip its question and really close.
void TavrinApp::quit_from_tray() {
  quitting_ = true;
  // Has to be read before `close`, after which the window is hidden in any case.
  const bool hidden = !isVisible();
  close();
  if (hidden) {
    // Closing a hidden window does not end the event loop while quitting on the last closed window
    // is off, as it is after hiding into the tray. A visible window needs no such call, because
    // showing it from the tray has turned that setting on again.
    QCoreApplication::quit();
  }
}

// Called by the file watch, for the window's own saves as well as for changes from outside;
// comparing the profiles tells them apart.
void TavrinApp::reload_profile_file() {
  if (closing_) {
    return;
  }
  std::vector<Profile> now;
  try {
    // Read into a local list, so an unreadable file leaves `profiles_` and the shown list
    // untouched.
    now = store_.load();
  } catch (const std::exception& e) {
    // Half-way through an edit by hand, say; the list stays as it was
    // until the file reads again.
    log_line(QStringLiteral("Profildatei nicht lesbar, die Liste bleibt: ") + q(e.what()));
    return;
  }
  if (now == profiles_) {
    return;  // the window's own save, or a change that changed nothing
  }
  guarded(QStringLiteral("Profildatei"), [this] { load_profiles(false); });
  log_line(
      QStringLiteral("Profildatei wurde außerhalb des Fensters geändert; die Liste zeigt den "
                     "neuen Stand."));
}

// ---- Closing ----

void TavrinApp::closeEvent(QCloseEvent* event) {
  // The conditions are tested from left to right, so the question appears only if the tray did not
  // order the end, a tray exists and the monitor runs. "Ja" hides the window; "Nein" goes on to
  // the real close below.
  if (!quitting_ && tray_ && monitor_.running() &&
      prompter_.question(this, QStringLiteral("Hintergrundmonitor weiterlaufen lassen?"),
                         QStringLiteral("Der Hintergrundmonitor läuft. Soll er nach dem Schließen "
                                        "des Fensters im Infobereich weiterlaufen?\n\nBei "
                                        "\"Nein\" endet er mit dem Fenster. Das Fenster kommt "
                                        "über das Symbol im Infobereich zurück."))) {
    // Only the tray's "Beenden" ends the program now.
    QApplication::setQuitOnLastWindowClosed(false);
    hide();
    // An ignored close event tells Qt to keep the window, with its timer and its handlers still at
    // work.
    event->ignore();
    return;
  }
  // From here on no more events are handled and no reload of the profile file takes place. It is
  // set before the workers are cancelled, so their closing events open no dialogs.
  closing_ = true;
  shared_->cancel_all();
  event->accept();
}

// Asks every worker to end and waits up to `timeout` in all. The result says whether both had
// ended by then. A worker that has not ended holds its own share of the shared state, so that
// state does not vanish under it when the window goes.
bool TavrinApp::shutdown(std::chrono::milliseconds timeout) {
  closing_ = true;
  shared_->cancel_all();
  // A point in time and not a length, so both waits draw on the same budget: of 2000 ms, an action
  // that needs 1500 leaves 500 for the monitor.
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Both waits are separate statements on purpose: joined by &&, an action that overruns would
  // skip the wait for the monitor.
  const bool action_ended = action_.wait_until(until);
  const bool monitor_ended = monitor_.wait_until(until);
  action_.join_or_detach();
  monitor_.join_or_detach();
  try {
    logger_->flush();
  } catch (...) {
  }
  return action_ended && monitor_ended;
}

}  // namespace tavrin::gui
