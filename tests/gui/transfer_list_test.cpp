// The transfer list, the bar's mapping and the preview: the model fed by
// batches of file events, and the window's wiring over the fake server.

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <algorithm>
#include <limits>

#include "gui/gui_fixture.h"
#include "gui/preview_dialog.h"
#include "gui/tooltip.h"
#include "gui/transfer_list.h"

using namespace tavrin;
using namespace tavrin::test;

namespace {

// Takes deletion last, although FileEvent has it third, so that the common calls can leave it out.
// The defaults describe an upload with 0 of 10 bytes sent and no reason.
FileEvent file(const std::string& name, FileState state, std::uint64_t done = 0,
               std::uint64_t total = 10, std::string reason = {}, bool deletion = false) {
  return FileEvent{name, state, deletion, done, total, std::move(reason)};
}

// The profile "Web" with its password stored.
Profile web_profile(GuiFixture& f) {
  // The id "x" appears again at the end of the credential's name below; the two have to change
  // together.
  Profile p = f.profile("x", "Web");
  f.write_profiles({p});
  f.backend->write("Tavrin/FTP/profile-x", "user", "pw");
  return p;
}

// Files of the profile, old enough to count as settled.
void old_files(const Profile& p, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // The content of each file is its own relative name, which lets a test tell from the server's
    // copy which file arrived.
    write_old(std::filesystem::path(p.local_root) / name, name);
  }
}

// Reads through data() with the display role, as a view does, so the tests compare the text a
// person sees and not the stored row.
QString cell(const gui::TransferModel& model, int row, int column) {
  return model.data(model.index(row, column), Qt::DisplayRole).toString();
}

}  // namespace

// Qt Test calls the private slots one after the other. Each builds its own model, widget or
// fixture, so none depends on what an earlier one left behind. A failed QVERIFY or QCOMPARE
// returns from the slot at once.
class TransferListTest : public QObject {
  Q_OBJECT

 private slots:
  void states_counts_and_late_reports() {
    gui::TransferModel model;
    // The first batch fixes the row order: the names take rows 0 to 3 as they come, and the later
    // batches update those rows in place. The deletion has a total of 0 bytes, so its progress
    // must come out without dividing by it.
    model.apply({file("a.html", FileState::waiting), file("b.html", FileState::waiting),
                 file("c.html", FileState::waiting),
                 file("alt.html", FileState::waiting, 0, 0, {}, /*deletion=*/true)});
    model.apply({file("a.html", FileState::running, 4), file("b.html", FileState::done, 10),
                 file("c.html", FileState::failed, 3, 10, "550 Zugriff verweigert"),
                 file("alt.html", FileState::failed, 0, 0, "Kein Zugriff", true)});
    // A byte count that arrives after the end changes nothing.
    model.apply({file("b.html", FileState::running, 2)});
    struct Row {
      int row;
      const char* state;
      const char* name;
      const char* progress;
      const char* reason;
    };
    // The percentages follow from the second batch: 4 of 10 bytes is 40 %, 3 of 10 is 30 %, and 0
    // of 0 is shown as 0 %. Row 1 keeps 100 % although the third batch reported 2 of 10 for it.
    // The deletion is marked in the name cell.
    const Row rows[] = {
        {0, "läuft", "a.html", "40 %", ""},
        {1, "fertig", "b.html", "100 %", ""},
        {2, "fehlgeschlagen", "c.html", "30 %", "550 Zugriff verweigert"},
        {3, "fehlgeschlagen", "alt.html (löschen)", "0 %", "Kein Zugriff"},
    };
    QCOMPARE(model.rowCount(), 4);
    for (const Row& r : rows) {
      QCOMPARE(cell(model, r.row, gui::TransferModel::state_column), QString::fromUtf8(r.state));
      QCOMPARE(cell(model, r.row, gui::TransferModel::name_column), QString::fromUtf8(r.name));
      QCOMPARE(cell(model, r.row, gui::TransferModel::progress_column),
               QString::fromUtf8(r.progress));
      QCOMPARE(cell(model, r.row, gui::TransferModel::reason_column), QString::fromUtf8(r.reason));
    }
    // The full reason also in the row's tooltip.
    QCOMPARE(
        model.data(model.index(2, gui::TransferModel::name_column), Qt::ToolTipRole).toString(),
        QStringLiteral("c.html: 550 Zugriff verweigert"));
    const auto& c = model.counts();
    QCOMPARE(c.of(FileState::running), std::size_t(1));
    QCOMPARE(c.of(FileState::done), std::size_t(1));
    // Two rows failed, but one of them is a deletion, so just one counts as a failed upload and
    // failed_uploads() lists c.html alone.
    QCOMPARE(c.of(FileState::failed), std::size_t(2));
    QCOMPARE(c.failed_uploads, std::size_t(1));
    QCOMPARE(c.of(FileState::waiting), std::size_t(0));
    QCOMPARE(model.failed_uploads(), std::vector<std::string>{"c.html"});
    // The states with a count of zero, here waiting and skipped, are left out of the sentence.
    QCOMPARE(gui::counts_text(c), QStringLiteral("4 Dateien: 1 fertig, 1 läuft, 2 fehlgeschlagen"));
    for (const FileState s : {FileState::waiting, FileState::running, FileState::done,
                              FileState::failed, FileState::skipped}) {
      QVERIFY(!gui::state_word(s).isEmpty());
    }
    QCOMPARE(gui::state_word(FileState::skipped), QStringLiteral("übersprungen"));
  }

  // Ten thousand files arrive in batches: one insertion and one change per
  // batch, rows and index of the same size, nothing left after clear().
  void ten_thousand_files_in_batches() {
    gui::TransferModel model;
    QTableView view;
    // With a view attached, the model's signals also drive a real table while the batches come in.
    view.setModel(&model);
    // Both spies count from here to the end of the test and are not reset between the two rounds.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    constexpr int kFiles = 10000;
    constexpr int kBatch = 500;
    const auto name = [](int i) {
      return "ordner/" + std::to_string(i % 97) + "/datei-" + std::to_string(i) + ".html";
    };
    for (int first = 0; first < kFiles; first += kBatch) {
      std::vector<FileEvent> batch;
      for (int i = first; i < first + kBatch; ++i) {
        batch.push_back(file(name(i), FileState::waiting));
      }
      model.apply(batch);
    }
    // 10000 files in batches of 500 make 20 insertions; one signal per file would give 10000.
    QCOMPARE(inserted.count(), kFiles / kBatch);
    QCOMPARE(model.rowCount(), kFiles);
    for (int first = 0; first < kFiles; first += kBatch) {
      std::vector<FileEvent> batch;
      for (int i = first; i < first + kBatch; ++i) {
        // The remainder 7 picks files 7, 1007, 2007 and so on up to 9007, which makes 10 failures
        // and leaves 9990 files done.
        batch.push_back(file(name(i), i % 1000 == 7 ? FileState::failed : FileState::done, 10, 10,
                             i % 1000 == 7 ? "Verbindung getrennt" : ""));
      }
      model.apply(batch);
    }
    QCOMPARE(inserted.count(), kFiles / kBatch);  // known names add no rows
    // This total covers both rounds: the 20 changes belong to the second one, so the first may
    // insert rows without also reporting them as changed.
    QCOMPARE(changed.count(), kFiles / kBatch);
    QCOMPARE(model.rowCount(), kFiles);
    QCOMPARE(model.counts().of(FileState::done), std::size_t(kFiles - kFiles / 1000));
    QCOMPARE(model.counts().of(FileState::failed), std::size_t(kFiles / 1000));
    QCOMPARE(model.counts().total(), std::size_t(kFiles));
    // File 7 is the first failure in row order, so the list of failed uploads has to keep the
    // order of the rows.
    QCOMPARE(model.failed_uploads().front(), name(7));
    QCOMPARE(cell(model, kFiles - 1, gui::TransferModel::name_column),
             QString::fromStdString(name(kFiles - 1)));
    model.clear();
    QCOMPARE(model.rowCount(), 0);
    // A capacity of 0 means the memory is given back as well; a vector that is merely emptied
    // would keep room for the 10000 rows.
    QCOMPARE(model.rows().capacity(), std::size_t(0));
    QCOMPARE(model.counts().total(), std::size_t(0));
  }

  // The progress values are the phase, files done and in total, then bytes done and in total; the
  // expected pair is the bar's maximum and value. A maximum of 0 gives the range 0 to 0, which
  // QProgressBar shows as a busy indicator.
  void the_bar_always_gets_a_range_it_can_show() {
    constexpr std::uint64_t GiB = 1ULL << 30;
    constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    struct Case {
      const char* what;
      Progress progress;
      gui::BarState expected;
    };
    // Uploads go by bytes when a byte total is known: 97517568 of 314572800 is 310 of 1000, where
    // 1 of 3 files would give 333. Without one the files count, 41 of 248 being 165. For the
    // largest total, huge / 4 times 1000 would wrap in 64 bits, and the exact quotient lies just
    // below 250, so plain truncation would miss the expected value. A file that grew to 12 of 10
    // bytes is held at 1000 instead of reaching 1200.
    const Case cases[] = {
        {"listing has no measure", {RunPhase::listing, 0, 0, 0, 0}, {0, 0}},
        {"scan before counting", {RunPhase::scanning, 0, 0, 0, 0}, {0, 0}},
        {"scan counted", {RunPhase::scanning, 41, 248, 0, 0}, {1000, 165}},
        {"upload by bytes", {RunPhase::uploading, 1, 3, 97517568, 314572800}, {1000, 310}},
        {"bytes beyond 32 bits", {RunPhase::uploading, 2, 4, 5 * GiB, 10 * GiB}, {1000, 500}},
        {"bytes beyond 63 bits", {RunPhase::uploading, 1, 2, huge / 4, huge}, {1000, 250}},
        {"empty files count by number", {RunPhase::uploading, 41, 248, 0, 0}, {1000, 165}},
        {"a grown file never overflows", {RunPhase::uploading, 3, 3, 12, 10}, {1000, 1000}},
        {"deletions by number", {RunPhase::deleting, 1, 4, 0, 0}, {1000, 250}},
        {"server check", {RunPhase::checking, 0, 2, 0, 8}, {1000, 0}},
    };
    for (const Case& c : cases) {
      QVERIFY2(gui::bar_state(c.progress) == c.expected, c.what);
    }
    // And the real bar takes it as it is.
    QProgressBar bar;
    // Index 4 is the case of 5 of 10 GiB, hence the 500 below; a case inserted above it shifts the
    // index. QProgressBar works with int, so the byte figures themselves would not fit.
    const gui::BarState state = gui::bar_state(cases[4].progress);
    bar.setRange(0, state.maximum);
    bar.setValue(state.value);
    QCOMPARE(bar.value(), 500);
    QCOMPARE(bar.maximum(), 1000);
  }

  void a_shown_tooltip_follows_its_text() {
    QLabel widget(QStringLiteral("Status"));
    widget.show();
    auto* tip = new gui::Tooltip(&widget, QStringLiteral("Upload 17/248 Dateien"));
    tip->show();
    QVERIFY(tip->window() != nullptr);
    // The text changes while the tip is up, and the window that is already showing has to take it
    // over without a new show().
    tip->set_text(QStringLiteral("Upload 41/248 Dateien"));
    QVERIFY(tip->window() != nullptr);
    QCOMPARE(tip->window()->text(), QStringLiteral("Upload 41/248 Dateien"));
    tip->hide();
  }

  // A run with a failed file: the list names it with its reason, the
  // figures stand beside the bar, and the retry uploads just that file.
  void failed_files_show_their_reason_and_go_again() {
    GuiFixture f;
    const Profile p = web_profile(f);
    auto w = f.window();
    // The baseline is taken before the files exist, so the three written next are new to the
    // engine and the upload has something to send.
    w->shared().engine.baseline(p);
    old_files(p, {"a.html", "b.html", "c.html"});
    const std::string reason =
        "Der Server hat das Schreiben abgelehnt: 553 Dateiname nicht "
        "erlaubt (b.html); ein sehr langer Grund, der in keine Spalte "
        "passt und trotzdem ganz zu lesen sein muss.";
    // The hook sees each call as text, such as "upload b.html"; an empty string lets the call pass
    // and anything else makes it fail. The PERMANENT prefix marks the kind of failure and stands
    // in front of the reason.
    f.server->fail = [&](const std::string& call) {
      return call == "upload b.html" ? std::string(PERMANENT) + reason : std::string();
    };
    QCOMPARE(w->run_figures()->rate(), QStringLiteral("Rate: –"));
    w->upload_selected();
    // The upload goes on after upload_selected() has returned, so the rows are read only once the
    // window is idle.
    QVERIFY(wait_for([&] { return !w->busy(); }));
    gui::TransferPanel* panel = w->transfer_panel();
    const auto& rows = panel->model().rows();
    QCOMPARE(rows.size(), std::size_t(3));
    for (const auto& row : rows) {
      // The state is matched by name because the order in which the files are listed is not part
      // of this test.
      QCOMPARE(row.state, row.name == "b.html" ? FileState::failed : FileState::done);
    }
    QVERIFY2(panel->summary().endsWith(QStringLiteral("3 Dateien: 2 fertig, 1 fehlgeschlagen")),
             qPrintable(panel->summary()));
    // Before a row is selected the detail line sums up the failures; the selection further down
    // replaces that with the one file's reason.
    QVERIFY(panel->detail().contains(QStringLiteral("1 Datei fehlgeschlagen")));
    // Selected, the row's reason shows in full below the table.
    const int failed_row = static_cast<int>(
        std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.name == "b.html"; }) -
        rows.begin());
    panel->table()->setCurrentIndex(panel->model().index(failed_row, 0));
    QVERIFY2(panel->detail().contains(QString::fromStdString(reason)), qPrintable(panel->detail()));
    QVERIFY(panel->retry_button()->isEnabled());
    QCOMPARE(w->progress_bar()->maximum(), 1000);  // idle again, never left busy

    // From here on the server accepts b.html, so the retry can succeed.
    f.server->fail = [](const std::string&) { return std::string(); };
    // Throws away the calls of the first run; otherwise its uploads would be counted along with
    // the retry's below.
    f.server->take_calls();
    QTest::mouseClick(panel->retry_button(), Qt::LeftButton);
    // Checked right after the click with no waiting: the run must already count as busy and the
    // button be locked, so a second click cannot start another retry.
    QVERIFY(w->busy());
    QVERIFY(!panel->retry_button()->isEnabled());
    QVERIFY(wait_for([&] { return !w->busy(); }));
    // The retry starts a new list instead of updating the old one, so the two files that were done
    // before are gone from it.
    QCOMPARE(panel->model().rows().size(), std::size_t(1));
    QCOMPARE(panel->model().rows()[0].name, std::string("b.html"));
    QCOMPARE(panel->model().rows()[0].state, FileState::done);
    QVERIFY(!panel->retry_button()->isEnabled());
    int uploads = 0;
    for (const auto& call : f.server->take_calls()) {
      uploads += call.starts_with("upload") ? 1 : 0;
    }
    QCOMPARE(uploads, 1);
    // The fake server's files are read under its mutex, which stays held until the end of the
    // test.
    const std::lock_guard lock(f.server->mutex);
    QCOMPARE(f.server->files.at("b.html"), std::string("b.html"));
  }

  // A monitor's pass that moves files fills the list as an action does,
  // named after the monitor; the retry then goes to the pass's profile.
  // Each pass tries a failed file again and shows its own files.
  void the_monitor_pass_shows_its_files() {
    GuiFixture f;
    // web_profile() does not fit here, since this profile has to be enabled for the monitor; the
    // password is therefore stored by hand.
    Profile p = f.profile("x", "Web", /*enabled=*/true);
    f.write_profiles({p});
    f.backend->write("Tavrin/FTP/profile-x", "user", "pw");
    auto w = f.window();
    w->shared().engine.baseline(p);
    old_files(p, {"neu.html", "kaputt.html"});
    f.server->fail = [](const std::string& call) {
      return call == "upload kaputt.html" ? std::string(PERMANENT) + "553 nicht erlaubt"
                                          : std::string();
    };
    // A pause of 50 ms keeps the waits below short, as the monitor goes on making passes until it
    // is switched off.
    w->shared().monitor_pause = std::chrono::milliseconds(50);
    w->toggle_monitor();
    gui::TransferPanel* panel = w->transfer_panel();
    QVERIFY(wait_for([&] { return panel->model().counts().of(FileState::failed) == 1; }));
    // The same call that started the monitor stops it. The wait for its end matters, because
    // another pass could change the list while the checks below read it.
    w->toggle_monitor();
    QVERIFY(wait_for([&] { return !w->monitor_running(); }));
    QVERIFY2(panel->summary().startsWith(QStringLiteral("Monitor Web – ")),
             qPrintable(panel->summary()));
    // Only the failed file is checked. A later pass may have tried kaputt.html again and listed
    // nothing else, so a check for neu.html would depend on timing.
    QCOMPARE(panel->model().failed_uploads(), std::vector<std::string>{"kaputt.html"});
    QCOMPARE(panel->profile_id(), std::string("x"));
    QVERIFY(panel->retry_button()->isEnabled());
  }

  // The preview: "Abbrechen" runs nothing, "Hochladen" runs what it showed;
  // the setting outlives the window.
  void the_preview_runs_its_plan_or_nothing() {
    GuiFixture f;
    const Profile p = web_profile(f);
    {
      // This window is destroyed at the end of the block, so the second one can know the setting
      // only from what was stored.
      auto w = f.window();
      QVERIFY(!w->preview_enabled());
      w->set_preview_enabled(true);
    }
    auto w = f.window();
    QVERIFY(w->preview_enabled());
    w->shared().engine.baseline(p);
    old_files(p, {"neu.html", "css/site.css"});
    // One "no" for the one plan expected; assigning replaces whatever the queue still held.
    f.prompter.answers = {false};
    w->upload_selected();
    // Being idle is not enough to wait for, as it does not show that the preview was asked; the
    // recorded plan does.
    QVERIFY(wait_for([&] { return !w->busy() && !f.prompter.plans.empty(); }));
    QCOMPARE(f.prompter.shown.last(), QStringLiteral("plan|Vorschau: Web|2 Dateien hochladen."));
    {
      const std::lock_guard lock(f.server->mutex);
      QVERIFY(f.server->files.empty());
    }
    QVERIFY(w->activity_log().contains(
        QStringLiteral("Hochladen für Web nach der Vorschau abgebrochen.")));

    // The cancelled run uploaded nothing, so the same two files are planned again and this time
    // confirmed.
    f.prompter.answers = {true};
    w->upload_selected();
    QVERIFY(wait_for([&] { return f.prompter.plans.size() == 2 && !w->busy(); }));
    QVERIFY(wait_for([&] { return !w->busy(); }));
    const gui::PlanPreview& plan = f.prompter.plans.back();
    // Sorted as a copy, since the order of the plan's uploads is not what is tested.
    std::vector<std::string> planned = plan.uploads;
    std::sort(planned.begin(), planned.end());
    QCOMPARE(planned, (std::vector<std::string>{"css/site.css", "neu.html"}));
    std::vector<std::string> uploaded;
    {
      const std::lock_guard lock(f.server->mutex);
      // The names are not sorted afterwards, so the comparison below relies on the server's files
      // being walked in name order.
      for (const auto& [name, content] : f.server->files) {
        uploaded.push_back(name);
      }
    }
    QCOMPARE(uploaded, planned);
    QCOMPARE(w->transfer_panel()->model().counts().of(FileState::done), std::size_t(2));
  }

  void the_preview_dialog_shows_every_part_of_the_plan() {
    RunResult dry;
    dry.dry_run = true;
    dry.would_upload = {"index.html", "neu.html"};
    // The trailing slash makes "alt/" a folder, which the summary counts apart from the server
    // file "alt/a.html".
    dry.would_delete = {"alt/", "alt/a.html"};
    dry.withheld_deletions = 1;
    dry.deletion_notes = {
        "Nicht gelöscht, da sich diese Serverdateien von einer lokalen Datei "
        "nur in Groß-/Kleinschreibung ... unterscheiden: Kontakt.html"};
    // The messages of a dry run also repeat the names to be uploaded. The preview drops those two,
    // so that one real note is left in plan.notes.
    dry.messages = {"Nicht lesbar: geheim.txt", "index.html", "neu.html"};
    const gui::PlanPreview plan = gui::plan_preview(dry);
    QCOMPARE(plan.notes, std::vector<std::string>{"Nicht lesbar: geheim.txt"});
    QCOMPARE(gui::plan_summary(plan),
             QStringLiteral("2 Dateien hochladen, 1 Serverdatei und 1 Ordner löschen, 1 "
                            "Löschung zurückgehalten."));
    // A result with nothing in it still gives a whole sentence, not an empty text or a row of
    // zeros.
    QCOMPARE(gui::plan_summary(gui::plan_preview(RunResult{})),
             QStringLiteral("Nichts hochzuladen und nichts zu löschen."));
    gui::PreviewDialog dialog(nullptr, gui::preview_title(QStringLiteral("Web")), plan);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Vorschau: Web"));
    QStringList tabs;
    for (int i = 0; i < dialog.tabs()->count(); ++i) {
      tabs << dialog.tabs()->tabText(i);
    }
    // The deletion tab counts the folder and the file together. The notes tab shows 2 although
    // plan.notes holds one entry, so it also takes in what the plan says about the withheld
    // deletion.
    QCOMPARE(tabs, QStringList({QStringLiteral("Hochladen (2)"), QStringLiteral("Löschen (2)"),
                                QStringLiteral("Hinweise (2)")}));
    QStringList buttons;
    for (auto* b : dialog.findChildren<QPushButton*>()) {
      buttons << b->text();
    }
    // Sorted because the order of the child widgets follows how the dialog was built, which does
    // not matter here.
    buttons.sort();
    QCOMPARE(buttons, QStringList({QStringLiteral("Abbrechen"), QStringLiteral("Hochladen")}));
    // Escape is "Abbrechen".
    dialog.show();
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
  }
};

// tests_main.cpp declares this function by hand, without a header, and lists it under "transfers";
// a new name or signature has to be changed there too. The caller owns the object and keeps it in
// a unique_ptr.
QObject* make_transfers_test() {
  return new TransferListTest();
}

#include "transfer_list_test.moc"
