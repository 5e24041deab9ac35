// The help, info and warning windows, and the real message box and
// password prompt once.

#include <QApplication>
#include <QDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "core/base/errors.h"
#include "gui/gui_fixture.h"
#include "gui/info_windows.h"
#include "gui/prompter.h"

using namespace tavrin;
using namespace tavrin::test;

namespace {

// Runs `inspect` on the modal widget once it is up, then closes it.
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

}  // namespace

class WindowsTest : public QObject {
  Q_OBJECT

 private slots:
  void help_window() {
    GuiFixture f;
    auto w = f.window();
    w->show_help();
    w->show_help();
    QList<QDialog*> helps;
    for (auto* d : w->findChildren<QDialog*>(QStringLiteral("help-window"))) {
      helps << d;
    }
    QCOMPARE(helps.size(), 2);  // each call a window of its own
    QDialog* help = helps.first();
    QCOMPARE(help->windowTitle(), QStringLiteral("Hilfe - Tavrin"));
    QCOMPARE(help->size(), QSize(720, 540));
    QVERIFY(!help->isModal());
    auto* text = help->findChild<QPlainTextEdit*>();
    QVERIFY(text->isReadOnly());
    const QStringList lines = text->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 26);  // 25 lines and the final line break
    QCOMPARE(lines[0], QStringLiteral("Tavrin - Hilfe"));
    QCOMPARE(lines[8], QStringLiteral("Erster Start"));
    // Every way to a profile, and a first run that needs no baseline.
    const QString first_start = lines.mid(9, 7).join(QLatin1Char('\n'));
    for (const char* part : {"'Neues Profil'", "tavrin profile add", "'Fling einlesen'",
                             "Der erste Lauf prüft den Server"}) {
      QVERIFY2(first_start.contains(QString::fromUtf8(part)), part);
    }
    QVERIFY(!first_start.contains(QStringLiteral("Baseline setzen")));
    QCOMPARE(lines[23], QStringLiteral("Protokolle"));
    QCOMPARE(lines[24], QString::fromStdString(f.paths.logs_dir.string()));
    QVERIFY(lines[25].isEmpty());
  }

  void info_window_and_link() {
    GuiFixture f;
    auto w = f.window();
    w->show_info();
    auto* info = w->findChild<QDialog*>(QStringLiteral("info-window"));
    QVERIFY(info != nullptr);
    QCOMPARE(info->windowTitle(), QStringLiteral("Info - Tavrin"));
    QVERIFY(!info->isModal());
    QVERIFY(info->minimumSize() == info->maximumSize());  // not resizable
    QStringList texts;
    for (auto* l : info->findChildren<QLabel*>()) {
      texts << l->text();
    }
    QVERIFY(texts.contains(QStringLiteral("Version 0.2.5")));
    QVERIFY(texts.contains(QString::fromUtf8(gui::CONTACT)));
    auto* link = info->findChild<QLabel*>(QStringLiteral("website-link"));
    QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(link, Qt::RightButton);
    QVERIFY(f.opened.empty());
    QTest::mouseClick(link, Qt::LeftButton);
    QCOMPARE(f.opened, std::vector<std::string>({gui::WEBSITE}));
    info->findChild<QPushButton*>()->click();
  }

  void host_key_warning_text() {
    const HostKeyMismatchError e("x", "SHA256:" + std::string(43, 'A'),
                                 "SHA256:" + std::string(43, 'B'));
    const QString text = gui::host_key_mismatch_message(e);
    const QStringList lines = text.split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 21);
    QCOMPARE(lines[3], QString::fromStdString(e.expected()));
    QCOMPARE(lines[6], QString::fromStdString(e.actual()));
    QCOMPARE(lines[11],
             QStringLiteral("\u2022 STRATO hat den Server-Host-Key regulär ausgetauscht."));
    QVERIFY(!text.endsWith(QLatin1Char('\n')));
  }

  void logs_and_local_help_open_through_the_desktop() {
    GuiFixture f;
    auto w = f.window();
    std::filesystem::remove_all(f.paths.logs_dir);
    w->open_logs();
    QVERIFY(std::filesystem::is_directory(f.paths.logs_dir));  // made again
    QCOMPARE(f.opened, std::vector<std::string>({f.paths.logs_dir.string()}));

    w->open_local_help();  // no guide in this home folder
    QVERIFY(f.prompter.shown.last().startsWith(
        QStringLiteral("error|Lokale Anleitung konnte nicht geöffnet werden|Lokale Anleitung "
                       "fehlt: ")));
    write_text(f.paths.local_website(), "<html></html>");
    w->open_local_help();
    QCOMPARE(f.opened.back(), resolve_path(f.paths.local_website()).string());
    QVERIFY(w->activity_log().contains(QStringLiteral("Lokale Anleitung geöffnet: ")));
  }

  void real_message_box_and_password_prompt() {
    gui::QtPrompter prompter;
    QString seen_title, seen_text;
    when_modal([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      QVERIFY(box != nullptr);
      seen_title = box->windowTitle();
      seen_text = box->text();
      box->accept();
    });
    prompter.message(nullptr, gui::MessageKind::information, QStringLiteral("Tavrin"),
                     QStringLiteral("Tavrin läuft bereits."));
    QCOMPARE(seen_title, QStringLiteral("Tavrin"));
    QCOMPARE(seen_text, QStringLiteral("Tavrin läuft bereits."));

    bool star = false;
    when_modal([&](QWidget* modal) {
      auto* dialog = qobject_cast<QInputDialog*>(modal);
      QVERIFY(dialog != nullptr);
      auto* edit = dialog->findChild<QLineEdit*>();
      star = edit->echoMode() == QLineEdit::Password &&
             edit->styleSheet().contains(QStringLiteral("lineedit-password-character: 42"));
      edit->setText(QStringLiteral("geheim"));
      dialog->accept();
    });
    const auto typed = prompter.text(nullptr, QStringLiteral("Upload-Zugangsdaten"),
                                     QStringLiteral("Kennwort:"), QString(), true);
    QVERIFY(star);
    QCOMPARE(typed, std::optional<QString>(QStringLiteral("geheim")));

    when_modal([](QWidget* modal) { qobject_cast<QDialog*>(modal)->reject(); });
    QVERIFY(!prompter.text(nullptr, QStringLiteral("t"), QStringLiteral("l"), QString(), false));
  }

  void verify_outcome_window() {
    // German buttons; "Reparieren" only where there is something to repair,
    // and it alone asks for the repair.
    gui::QtPrompter prompter;
    for (const bool can_repair : {true, false}) {
      QStringList buttons;
      QString verdict;
      when_modal([&](QWidget* modal) {
        for (auto* b : modal->findChildren<QPushButton*>()) {
          buttons << b->text();
        }
        verdict = modal->findChild<QLabel*>()->text();
        for (auto* b : modal->findChildren<QPushButton*>()) {
          if (b->text() == QStringLiteral("Reparieren")) {
            b->click();
            return;
          }
        }
        qobject_cast<QDialog*>(modal)->reject();
      });
      const bool repair = prompter.verify_outcome(
          nullptr, QStringLiteral("Server prüfen: Web"),
          QStringLiteral("Der Server weicht ab.\n\nFehlen auf dem Server (1):\n  a.html"),
          can_repair);
      QCOMPARE(repair, can_repair);
      QCOMPARE(verdict, QStringLiteral("Der Server weicht ab."));
      buttons.sort();
      QCOMPARE(buttons,
               can_repair ? QStringList({QStringLiteral("Reparieren"), QStringLiteral("Schließen")})
                          : QStringList({QStringLiteral("Schließen")}));
    }
  }
};

#include "windows_test.moc"

QObject* make_windows_test() {
  return new WindowsTest;
}
