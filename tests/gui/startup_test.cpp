// What a window start does before the window: it tells an unreachable
// graphical session from a reachable one, readies the toolkit in German
// with titles as given, and shows a broken profile file in a box.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTranslator>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include "core/base/errors.h"
#include "core/state/storage.h"
#include "gui/entry.h"
#include "gui/gui_fixture.h"
#include "gui/main_window.h"
#include "gui/prompter.h"
#include "platform/single_instance.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace tavrin;
using namespace tavrin::test;
namespace fs = std::filesystem;

namespace {

// Runs `inspect` on the modal widget once it is up; `inspect` closes it.
void when_modal(std::function<void(QWidget*)> inspect) {
  auto* timer = new QTimer();
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [timer, inspect] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      timer->stop();
      timer->deleteLater();
      inspect(modal);
    }
  });
  timer->start();
}

QStringList texts_of(const QWidget* dialog) {
  QStringList texts;
  for (const auto* label : dialog->findChildren<QLabel*>()) {
    texts << label->text();
  }
  for (const auto* button : dialog->findChildren<QPushButton*>()) {
    texts << button->text();
  }
  return texts;
}

using Env = std::map<std::string, std::optional<std::string>>;

// Sets (a value) or removes (nothing) environment variables for a scope.
class EnvScope {
 public:
  explicit EnvScope(const Env& env) {
    for (const auto& [name, value] : env) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      apply(name, value);
    }
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      apply(name, value);
    }
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  Env saved_;
};

// A Unix socket at `path`, listening (a compositor) or bound and closed
// again (one that has gone, leaving its file).
int unix_socket(const fs::path& path, bool listening) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      (listening && ::listen(fd, 4) != 0)) {
    throw std::runtime_error("Unix-Socket nicht anlegbar: " + path.string());
  }
  if (!listening) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A display number no X server holds, searched from `from` on. Other test
// programs start X servers at the same time, so a number free now may be
// taken a moment later; OwnXvfb checks it got the display it asked for.
int free_display(int from) {
  for (int n = from;; ++n) {
    const std::string number = std::to_string(n);
    if (!fs::exists("/tmp/.X11-unix/X" + number) && !fs::exists("/tmp/.X" + number + "-lock")) {
      return n;
    }
  }
}

// The process that holds display `number`, from its lock file; 0 while none.
pid_t display_holder(int number) {
  std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
  long pid = 0;
  return lock >> pid ? static_cast<pid_t>(pid) : 0;
}

// An X server of the test's own; SIGTERM at the end, so that it removes its
// socket and lock file.
class Xvfb {
 public:
  explicit Xvfb(int number)
      : number_(number),
        socket_("/tmp/.X11-unix/X" + std::to_string(number)),
        child_({"Xvfb", ":" + std::to_string(number), "-nolisten", "tcp", "-screen", "0",
                "320x240x24"}) {}
  ~Xvfb() {
    child_.signal(SIGTERM);
    (void)child_.wait();
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Whether this server, not another one started meanwhile, holds the
  // display and listens; false as soon as another one holds it.
  [[nodiscard]] bool ready() const {
    bool taken = false;
    const bool ours = QTest::qWaitFor(
        [&] {
          const pid_t holder = display_holder(number_);
          taken = holder != 0 && holder != child_.pid();
          return taken || (holder == child_.pid() && fs::exists(socket_));
        },
        20000);
    return ours && !taken;
  }
  [[nodiscard]] int number() const { return number_; }

 private:
  int number_;
  fs::path socket_;
  Child child_;
};

// An X server of the test's own on a display no other one took first.
std::unique_ptr<Xvfb> own_xvfb() {
  int from = 99 + static_cast<int>(::getpid() % 400);
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto server = std::make_unique<Xvfb>(free_display(from));
    if (server->ready()) {
      return server;
    }
    from = server->number() + 1;
  }
  return nullptr;
}

}  // namespace

class StartupTest : public QObject {
  Q_OBJECT

  QString name_;

 private slots:
  void init() { name_ = QCoreApplication::applicationName(); }

  // What prepare_application changed stays out of the other test classes
  // of this program.
  void cleanup() {
    for (auto* translator : qApp->findChildren<QTranslator*>(QStringLiteral("tavrin-qtbase-de"))) {
      QCoreApplication::removeTranslator(translator);
      delete translator;
    }
    QCoreApplication::setApplicationName(name_);
  }

  void unreachable_sessions_are_named_and_reachable_ones_pass() {
    TempDir dir;
    const fs::path runtime = dir / "runtime";
    fs::create_directories(runtime);
    const int compositor = unix_socket(runtime / "wayland-t", true);
    const int default_compositor = unix_socket(runtime / "wayland-0", true);
    unix_socket(runtime / "wayland-gone", false);
    const auto x_server = own_xvfb();
    QVERIFY(x_server != nullptr);
    const int x_number = x_server->number();
    const std::string with_x = ":" + std::to_string(x_number);
    const std::string no_x = ":" + std::to_string(free_display(x_number + 1));
    const std::string hint = ". Befehle ohne Fenster: tavrin --help";
    const std::string unreachable = "Die grafische Sitzung ist nicht erreichbar (";
    struct Case {
      Env env;
      std::optional<std::string> problem;
    };
    const Case cases[] = {
        {{{"QT_QPA_PLATFORM", "offscreen"}}, std::nullopt},
        {{{"DISPLAY", with_x}}, std::nullopt},
        // Qt moves on from a platform that fails to the next one named.
        {{{"QT_QPA_PLATFORM", "wayland;xcb"},
          {"WAYLAND_DISPLAY", "wayland-gone"},
          {"XDG_RUNTIME_DIR", runtime.string()},
          {"DISPLAY", with_x}},
         std::nullopt},
        {{{"QT_QPA_PLATFORM", "nosuch"}},
         unreachable + "das Qt-Plattformmodul 'nosuch' fehlt)" + hint},
        {{{"WAYLAND_DISPLAY", "wayland-t"}, {"XDG_RUNTIME_DIR", runtime.string()}}, std::nullopt},
        {{{"WAYLAND_DISPLAY", (runtime / "wayland-t").string()}}, std::nullopt},
        {{{"WAYLAND_DISPLAY", "wayland-gone"}, {"XDG_RUNTIME_DIR", runtime.string()}},
         unreachable + "WAYLAND_DISPLAY=wayland-gone: kein Wayland-Compositor unter " +
             (runtime / "wayland-gone").string() + "; DISPLAY nicht gesetzt)" + hint},
        {{{"WAYLAND_DISPLAY", "wayland-t"}, {"DISPLAY", no_x}},
         unreachable + "WAYLAND_DISPLAY=wayland-t: XDG_RUNTIME_DIR nicht gesetzt; DISPLAY=" + no_x +
             ": keine Verbindung zum X-Server)" + hint},
        // A Wayland session that names no display: libwayland's default.
        {{{"XDG_SESSION_TYPE", "wayland"}, {"XDG_RUNTIME_DIR", runtime.string()}}, std::nullopt},
        {{},
         "Keine grafische Sitzung gefunden (weder DISPLAY noch WAYLAND_DISPLAY gesetzt)" + hint},
    };
    const Env clean = {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", std::nullopt},
                       {"WAYLAND_DISPLAY", std::nullopt}, {"WAYLAND_SOCKET", std::nullopt},
                       {"XDG_RUNTIME_DIR", std::nullopt}, {"XDG_SESSION_TYPE", std::nullopt}};
    EnvScope outer(clean);
    for (const Case& c : cases) {
      EnvScope scope(c.env);
      const auto problem = gui::unreachable_session();
      QVERIFY2(problem == c.problem, (problem.value_or("(erreichbar)") +
                                      "\nerwartet: " + c.problem.value_or("(erreichbar)"))
                                         .c_str());
    }
    ::close(compositor);
    ::close(default_compositor);
  }

  void qt_texts_are_german_with_and_without_its_translation() {
    gui::prepare_application(*qApp);
    gui::QtPrompter prompter;
    for (const bool translated : {true, false}) {
      if (!translated) {
        cleanup();
      }
      QStringList chooser;
      QString chooser_title;
      when_modal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(dialog != nullptr);
        chooser_title = dialog->windowTitle();
        chooser = texts_of(dialog);
        dialog->reject();
      });
      QVERIFY(!prompter.folder(nullptr, QStringLiteral("Lokalen Upload-Ordner auswählen")));
      QCOMPARE(chooser_title, QStringLiteral("Lokalen Upload-Ordner auswählen"));
      for (const char* text :
           {"Suchen in:", "Verzeichnis:", "Dateien des Typs:", "&Auswählen", "Abbrechen"}) {
        QVERIFY2(chooser.contains(QString::fromUtf8(text)), text);
      }

      QStringList prompt;
      QString prompt_title;
      int prompt_width = 0;
      when_modal([&](QWidget* modal) {
        prompt_title = modal->windowTitle();
        prompt_width = modal->width();
        for (const auto* button : modal->findChild<QDialogButtonBox*>()->buttons()) {
          prompt << button->text();
        }
        qobject_cast<QDialog*>(modal)->reject();
      });
      QVERIFY(!prompter.text(nullptr, QStringLiteral("Upload-Zugangsdaten"),
                             QStringLiteral("Kennwort:"), QString(), true));
      QCOMPARE(prompt_title, QStringLiteral("Upload-Zugangsdaten"));
      // Wide enough for its whole title beside the frame's buttons.
      QVERIFY(prompt_width >=
              QFontMetrics(QApplication::font()).horizontalAdvance(prompt_title) + 160);
      prompt.sort();
      QCOMPARE(prompt, QStringList({QStringLiteral("Abbrechen"), QStringLiteral("OK")}));
    }

    // What only the translation says: the text areas' context menu (the
    // activity log's among them), standard buttons, the chooser's tools.
    gui::prepare_application(*qApp);
    QPlainTextEdit log;
    log.setPlainText(QStringLiteral("15:00:00 | Bereit"));
    const std::unique_ptr<QMenu> menu(log.createStandardContextMenu());
    QStringList entries;
    for (const QAction* action : menu->actions()) {
      entries << action->text().section(u'\t', 0, 0);
    }
    QVERIFY2(entries.contains(QStringLiteral("&Kopieren")), qPrintable(entries.join(u'|')));
    QVERIFY(entries.contains(QStringLiteral("Alles auswählen")));
    QDialogButtonBox buttons(QDialogButtonBox::Cancel | QDialogButtonBox::Close);
    QCOMPARE(buttons.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Abbrechen"));
    QCOMPARE(buttons.button(QDialogButtonBox::Close)->text(), QStringLiteral("Schließen"));
    QFileDialog chooser;
    chooser.setOption(QFileDialog::DontUseNativeDialog);
    QCOMPARE(chooser.findChild<QToolButton*>(QStringLiteral("backButton"))->toolTip(),
             QStringLiteral("Zurück"));
  }

  // Qt appends " — {display name}" to every window title once a display
  // name is set; without one it shows the title as given, and the desktop
  // still finds the program by its desktop file.
  void window_titles_carry_no_suffix() {
    gui::prepare_application(*qApp);
    QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("tavrin"));
    QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Tavrin"));
    QCoreApplication::setApplicationName(QStringLiteral("probe"));
    QCOMPARE(QGuiApplication::applicationDisplayName(), QStringLiteral("probe"));
  }

  void a_broken_profile_file_is_shown_in_a_box_and_left_alone() {
    const std::string contents[] = {
        "{kaputt",
        "{\"profiles\": [{\"id\": \"a\", \"name\": \"n\", \"host\": \"h\"}]}",
    };
    for (const std::string& content : contents) {
      GuiFixture f;
      write_text(f.paths.profiles_file(), content);
      std::string error;
      try {
        (void)ProfileStore(f.paths).load();
      } catch (const ValueError& e) {
        error = e.what();
      }
      QVERIFY(!error.empty());
      const fs::path guard = f.dir / "guard.lock";
      QVERIFY_THROWS_EXCEPTION(ValueError, gui::run_gui(f.paths, f.prompter, guard));
      QCOMPARE(f.prompter.shown,
               QStringList(QStringLiteral("error|Profildatei fehlerhaft|Die Profildatei ist "
                                          "fehlerhaft:\n\n%1\n\nBitte korrigieren Sie die Datei "
                                          "und starten Sie Tavrin dann erneut. Tavrin hat sie "
                                          "nicht verändert.")
                               .arg(QString::fromStdString(error))));
      // The store's message names the file in full.
      QVERIFY(error.find(f.paths.profiles_file().string()) != std::string::npos);
      QCOMPARE(read_text(f.paths.profiles_file()), content);
      QVERIFY(platform::SingleInstance(guard).acquire());  // given back
    }
  }
};

#include "startup_test.moc"

QObject* make_startup_test() {
  return new StartupTest;
}
