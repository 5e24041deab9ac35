// The Linux pieces behind the window: the single-instance guard across
// processes, the desktop opener (a stub opener on PATH records what it was
// asked to open) and the local guide from the command line.

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTest>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/base/errors.h"
#include "core/setup/local_help.h"
#include "platform/desktop_open.h"
#include "platform/files.h"
#include "platform/single_instance.h"
#include "platform/system.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace tavrin;
using namespace tavrin::test;
namespace fs = std::filesystem;

namespace {

// A stub xdg-open that appends its argument to `record`.
fs::path make_stub_opener(const fs::path& dir, const fs::path& record) {
  fs::create_directories(dir);
  const fs::path stub = dir / "xdg-open";
  write_text(stub, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
  fs::permissions(stub, fs::perms::owner_all);
  return stub;
}

bool wait_for_file(const fs::path& path, int ms = 5000) {
  return QTest::qWaitFor([&] { return fs::exists(path) && fs::file_size(path) > 0; }, ms);
}

// Sets an environment variable for the scope of a test.
class EnvScope {
 public:
  EnvScope(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvScope() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using Env = std::map<std::string, std::optional<std::string>>;

ProcessOptions with_env(const Env& env,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  ProcessOptions o;
  o.env = env;
  o.timeout = timeout;
  return o;
}

bool lock_is_held(const fs::path& file) {
  if (!fs::exists(file)) {
    return false;
  }
  platform::LockableFile probe(file);
  if (probe.try_lock()) {
    probe.unlock();
    return false;
  }
  return true;
}

// A window start below `dir`: its own guard folder and home, no display.
Env window_env(const fs::path& dir) {
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  return {
      {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
      {"TAVRIN_HOME", (dir / "home").string()},
      {"QT_QPA_PLATFORM", "offscreen"},
  };
}

}  // namespace

class PlatformTest : public QObject {
  Q_OBJECT

 private slots:
  void second_start_only_says_so_and_a_dead_holder_frees_the_guard() {
    TempDir dir;
    const Env env = window_env(dir.path());
    const fs::path lock = dir / "runtime" / "tavrin-gui.lock";
    Child first({tavrin_exe()}, with_env(env));
    QVERIFY(QTest::qWaitFor([&] { return lock_is_held(lock); }, 20000));

    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    const auto second =
        run_process({self, "guard-second"}, with_env(env, std::chrono::seconds(30)));
    QCOMPARE(second.status, 0);
    QCOMPARE(second.out, std::string("info|Tavrin|Tavrin läuft bereits.\n"));
    QVERIFY(::kill(first.pid(), 0) == 0);  // the open window is untouched
    QVERIFY(lock_is_held(lock));

    // The command line runs beside the open window.
    const auto list = run_process({tavrin_exe(), "list"}, with_env(env));
    QCOMPARE(list.status, 0);

    first.signal(SIGKILL);
    first.wait();
    const auto third = run_process({self, "guard-acquire"}, with_env(env));
    QCOMPARE(third.out, std::string("acquired\n"));
  }

  // The window lives in a module of its own: an installed program must find
  // it in its library folder, and without it say so instead of crashing.
  void installed_program_opens_its_window_and_names_a_missing_module() {
    TempDir dir;
    run_checked({TAVRIN_CMAKE_COMMAND, "--install", TAVRIN_BUILD_TREE, "--prefix",
                 (dir / "prefix").string()});
    const Env env = window_env(dir.path());
    const std::string installed = (dir / "prefix" / "bin" / "tavrin").string();
    const fs::path lock = dir / "runtime" / "tavrin-gui.lock";
    {
      Child window({installed, "gui"}, with_env(env));
      QVERIFY(QTest::qWaitFor([&] { return lock_is_held(lock); }, 20000));
      window.signal(SIGKILL);
      window.wait();
    }

    std::vector<fs::path> modules;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "prefix")) {
      if (entry.path().filename() == "tavrin-gui.so") {
        modules.push_back(entry.path());
      }
    }
    QCOMPARE(modules.size(), std::size_t{1});
    fs::remove(modules.front());
    const auto missing = run_process({installed, "gui"}, with_env(env));
    QCOMPARE(missing.status, 2);
    QVERIFY(missing.err.rfind("Fehler: Programmteil nicht ladbar: " + modules.front().string(),
                              0) == 0);
    const auto list = run_process({installed, "list"}, with_env(env));
    QCOMPARE(list.status, 0);
  }

  void guard_in_one_process_and_the_private_fallback_folder() {
    TempDir dir;
    platform::SingleInstance a(dir / "g.lock");
    platform::SingleInstance b(dir / "g.lock");
    QVERIFY(a.acquire());
    QVERIFY(!b.acquire());
    a.release();
    a.release();  // twice is harmless
    QVERIFY(b.acquire());

    // Without a runtime folder: a folder of our own, closed to others.
    EnvScope runtime("XDG_RUNTIME_DIR", "");
    EnvScope tmp("TMPDIR", dir.path().string());
    const fs::path file = platform::SingleInstance::default_lock_file();
    QCOMPARE(file.parent_path(), dir.path() / ("tavrin-" + std::to_string(::getuid())));
    struct stat st {};
    QCOMPARE(::stat(file.parent_path().c_str(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0700u);
    // A folder others may enter is refused rather than trusted.
    fs::permissions(file.parent_path(), fs::perms::all);
    QVERIFY_THROWS_EXCEPTION(OsError, (void)platform::SingleInstance::default_lock_file());
  }

  void opener_gets_the_target_and_a_cleaned_path() {
    TempDir dir;
    const fs::path record = dir / "opened.txt";
    make_stub_opener(dir / "bin", record);
    EnvScope path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    const auto started = std::chrono::steady_clock::now();
    platform::open_with_desktop("/tmp/some page.html");
    QVERIFY(std::chrono::steady_clock::now() - started < std::chrono::seconds(2));
    QVERIFY(wait_for_file(record));
    QCOMPARE(read_text(record), std::string("/tmp/some page.html\n"));

    // PATH entries inside the support folder are left out, others stay as written.
    EnvScope mixed("PATH",
                   "/opt/tavrin/share/tavrin/bin::/opt/tavrin/share/tavrin/:/opt/"
                   "tavrin/share/tavrin-other:/usr/bin:/opt/tavrin/share/tavrin/../x");
    const auto env = platform::external_process_environment("/opt/tavrin/share/tavrin");
    QCOMPARE(env.at("PATH"),
             std::string(":/opt/tavrin/share/tavrin-other:/usr/bin:/opt/tavrin/share/tavrin/../x"));
    QCOMPARE(platform::external_process_environment("").at("PATH"), *platform::get_env("PATH"));

    // No opener at all: a clear German error.
    EnvScope none("PATH", (dir / "empty").string());
    try {
      platform::open_with_desktop("/tmp/x.html");
      QFAIL("no error without an opener");
    } catch (const NotFoundError& e) {
      QVERIFY(std::string(e.what()).find("xdg-open fehlt") != std::string::npos);
    }
  }

  void local_help_command() {
    TempDir dir;
    const fs::path record = dir / "opened.txt";
    make_stub_opener(dir / "bin", record);
    const Env env = {
        {"TAVRIN_HOME", (dir / "home").string()},
        {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
    };
    auto missing = run_process({tavrin_exe(), "local-help"}, with_env(env));
    QCOMPARE(missing.status, 2);
    QCOMPARE(missing.err, "Fehler: Lokale Anleitung fehlt: " +
                              (dir / "home" / "website" / "index.html").string() + "\n");
    write_text(dir / "home" / "website" / "index.html", "<html></html>");
    const auto opened = run_process({tavrin_exe(), "local-help"}, with_env(env));
    QCOMPARE(opened.status, 0);
    const std::string page = (dir / "home" / "website" / "index.html").string();
    QCOMPARE(opened.out, "Lokale Anleitung geöffnet: " + page + "\n");
    QVERIFY(wait_for_file(record));
    QCOMPARE(read_text(record), page + "\n");

    const auto help = run_process({tavrin_exe(), "--help"});
    const auto gui_at = help.out.find("gui");
    const auto local_at = help.out.find("local-help");
    const auto list_at = help.out.find("list ");
    QVERIFY(gui_at < local_at && local_at < list_at);
    QVERIFY(help.out.find("Grafische Oberfläche starten") != std::string::npos);
  }

  void start_without_display_says_why() {
    TempDir dir;
    const Env no_display = {{"TAVRIN_HOME", (dir / "home").string()},
                            {"DISPLAY", std::nullopt},
                            {"WAYLAND_DISPLAY", std::nullopt},
                            {"QT_QPA_PLATFORM", std::nullopt}};
    const auto r = run_process({tavrin_exe()}, with_env(no_display));
    QCOMPARE(r.status, 1);
    QVERIFY(r.err.find("Keine grafische Sitzung gefunden") != std::string::npos);
    QVERIFY(fs::is_directory(dir / "home" / "config"));  // folders made before
    const auto g = run_process({tavrin_exe(), "gui"}, with_env(no_display));
    QCOMPARE(g.status, 2);
    QVERIFY(g.err.find("Fehler: Keine grafische Sitzung gefunden") == 0);
  }
};

#include "platform_test.moc"

QObject* make_platform_test() {
  return new PlatformTest;
}
