// The window's preview and transfer list against a real FTP server
// (ProFTPD on loopback), with the password in a private Secret Service: the
// plan the preview shows is the command line's dry run, the run then does
// just that, and a file the server refused goes again from the list.

#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "core/state/paths.h"
#include "core/state/storage.h"
#include "gui/gui_fixture.h"
#include "gui/main_window.h"
#include "gui/preview_dialog.h"
#include "gui/scripted_prompter.h"
#include "gui/transfer_list.h"
#include "support/process.h"
#include "support/proftpd_server.h"
#include "support/temp_dir.h"

using namespace tavrin;
using namespace tavrin::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::set<std::string> server_files(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      out.insert(fs::relative(entry.path(), folder).generic_string());
    }
  }
  return out;
}

}  // namespace

class TransferEndToEnd : public QObject {
  Q_OBJECT

 private slots:
  void preview_and_retry_against_a_real_ftp_server() {
    QVERIFY2(std::getenv("TAVRIN_TEST_KEYRING") != nullptr,
             "runs inside tests/support/with-keyring.sh only");
    ProftpdServer ftpd;
    TempDir dir;
    const AppPaths paths = AppPaths::from_root(dir / "home", dir / "home");
    paths.ensure();
    const auto profile = [&](const std::string& id, const std::string& remote, bool mirror) {
      Profile p;
      p.id = id;
      p.name = id == "site" ? "Website" : "Archiv";
      p.local_root = (dir / id).string();
      fs::create_directories(p.local_root);
      p.host = "127.0.0.1";
      p.port = ftpd.port();
      p.security = "ftp";
      p.username = ftpd.user();
      p.remote_root = remote;
      p.credential_id = "profile-e2e-transfers";
      p.settle_seconds = 0;
      p.timeout_seconds = 10;
      p.delete_remote = mirror;
      p.max_delete = 5;
      return p;
    };
    const Profile site = profile("site", "/www", true);
    const Profile archive = profile("archiv", "/archiv", false);
    ProfileStore(paths).save({site, archive});
    const fs::path local(site.local_root);
    const fs::path remote = ftpd.root() / "www";

    // The baseline knew index.html and alt.html; since then index.html
    // changed, alt.html went, kontakt.html and neu.html came. The server
    // also holds Kontakt.html, spelled like the new local file.
    write_old(local / "index.html", "alt");
    write_old(local / "alt.html", "alt");
    ftpd.put_file("www/index.html", "alt");
    ftpd.put_file("www/alt.html", "alt");
    ftpd.put_file("www/Kontakt.html", "Kontakt");

    ScriptedPrompter prompter;
    gui::WindowServices services = gui::default_services();
    services.fling_accounts = [] { return std::vector<Profile>{}; };
    services.open_external = [](const std::string&) {};
    services.credentials.set(site.credential_id, ftpd.user(), ftpd.password());
    gui::TavrinApp w(paths, prompter, services);
    w.shared().engine.set_retry_wait([](std::chrono::seconds) {});
    w.show();
    QVERIFY(w.preview_enabled());  // on unless switched off
    w.shared().engine.baseline(site);
    fs::remove(local / "alt.html");
    write_old(local / "index.html", "neu und länger");
    write_old(local / "kontakt.html", "kontakt");
    write_old(local / "neu.html", "neu");

    // The command line's plan of the same run.
    ProcessOptions options;
    options.env["TAVRIN_HOME"] = paths.root.string();
    const ProcessResult dry =
        run_process({tavrin_exe(), "upload", "--profile", "site", "--dry-run"}, options);
    QVERIFY2(dry.status == 0, dry.err.c_str());
    const Json plan_json = Json::parse(dry.out);

    w.select_profile("site");
    prompter.answers = {true};
    w.upload_selected();
    QVERIFY(QTest::qWaitFor([&] { return !prompter.plans.empty(); }, 60000));
    QVERIFY(QTest::qWaitFor([&] { return !w.busy(); }, 60000));
    const gui::PlanPreview& plan = prompter.plans.front();
    QCOMPARE(plan.deletions, plan_json["would_delete"].get<std::vector<std::string>>());
    QCOMPARE(plan.deletions, std::vector<std::string>{"alt.html"});
    QCOMPARE(plan.withheld, plan_json["withheld_deletions"].get<std::int64_t>());
    QCOMPARE(plan.withheld, std::int64_t(1));
    QCOMPARE(std::int64_t(plan.uploads.size()), plan_json["uploaded"].get<std::int64_t>());
    const auto messages = plan_json["messages"].get<std::vector<std::string>>();
    for (const std::string& name : plan.uploads) {
      QVERIFY2(std::find(messages.begin(), messages.end(), name) != messages.end(), name.c_str());
    }
    QCOMPARE(std::set<std::string>(plan.uploads.begin(), plan.uploads.end()),
             (std::set<std::string>{"index.html", "kontakt.html", "neu.html"}));
    QVERIFY(plan.deletion_notes.size() == 1 &&
            plan.deletion_notes[0].find("Kontakt.html") != std::string::npos);

    // The run did what the plan said, and the list shows each file done.
    // Kontakt.html, withheld in the plan, goes too: once kontakt.html is
    // up, the server lists both, so it is a stray and no other spelling of
    // the same file, which the preview says can happen.
    QCOMPARE(server_files(remote),
             (std::set<std::string>{"index.html", "kontakt.html", "neu.html"}));
    QCOMPARE(read_text(remote / "index.html"), std::string("neu und länger"));
    gui::TransferPanel* panel = w.transfer_panel();
    std::set<std::string> uploaded;
    std::set<std::string> deleted;
    for (const auto& row : panel->model().rows()) {
      QCOMPARE(row.state, FileState::done);
      (row.deletion ? deleted : uploaded).insert(row.name);
    }
    QCOMPARE(uploaded, std::set<std::string>(plan.uploads.begin(), plan.uploads.end()));
    QCOMPARE(deleted, (std::set<std::string>{"alt.html", "Kontakt.html"}));

    // "Abbrechen" runs nothing.
    write_old(local / "neu.html", "noch neuer");
    prompter.answers = {false};
    w.upload_selected();
    QVERIFY(QTest::qWaitFor([&] { return prompter.plans.size() == 2 && !w.busy(); }, 60000));
    QCOMPARE(prompter.plans.back().uploads, std::vector<std::string>{"neu.html"});
    QCOMPARE(read_text(remote / "neu.html"), std::string("neu"));

    // A file the server cannot take (a folder holds its name): failed with
    // the server's reason; once the folder is gone, the retry sends it.
    w.set_preview_enabled(false);
    const fs::path archive_local(archive.local_root);
    write_old(archive_local / "bericht.pdf", "bericht");
    write_old(archive_local / "gesperrt.html", "gesperrt");
    ftpd.put_file("archiv/gesperrt.html/darin.txt", "x");
    w.select_profile("archiv");
    w.upload_selected();
    QVERIFY(QTest::qWaitFor([&] { return !w.busy(); }, 60000));
    std::string reason;
    for (const auto& row : panel->model().rows()) {
      QCOMPARE(row.state, row.name == "gesperrt.html" ? FileState::failed : FileState::done);
      if (row.state == FileState::failed) {
        reason = row.reason;
      }
    }
    QVERIFY(!reason.empty());
    QVERIFY(panel->retry_button()->isEnabled());
    QVERIFY(panel->detail().contains(QStringLiteral("1 Datei fehlgeschlagen")));
    fs::remove_all(ftpd.root() / "archiv" / "gesperrt.html");
    QTest::mouseClick(panel->retry_button(), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return !w.busy(); }, 60000));
    QCOMPARE(panel->model().rows().size(), std::size_t(1));
    QCOMPARE(panel->model().rows()[0].state, FileState::done);
    QCOMPARE(read_text(ftpd.root() / "archiv" / "gesperrt.html"), std::string("gesperrt"));
    QVERIFY(!panel->retry_button()->isEnabled());
    w.close();
    QVERIFY(w.shutdown(2000ms));
  }
};

QTEST_MAIN(TransferEndToEnd)
#include "transfer_e2e_test.moc"
