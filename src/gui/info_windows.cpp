/*
 * Builds the window's longer German texts and its help and info windows. The text functions only
 * turn their arguments into a finished string, so they show nothing and leave the choice of dialog
 * to the caller. The two show functions each create a new non-modal dialog, show it and return
 * while it is still open; the dialog deletes itself when closed, so the returned pointer is good
 * only until then. A click on the website address goes out through a callback.
 */
#include "gui/info_windows.h"

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/base/text.h"
#include "platform/credential_texts.h"
#include "platform/utf8_path.h"

namespace tavrin::gui {
namespace {

// Takes the bytes as UTF-8, which is why paths go through utf8_from_path() before they get here.
QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// The website address as a link: left click only.
class LinkLabel final : public QLabel {
 public:
  // `open` must hold a callable: it is called without a check, and an empty std::function would
  // throw out of Qt's event handling.
  LinkLabel(const QString& text, QWidget* parent, std::function<void(const QString&)> open)
      : QLabel(text, parent), open_(std::move(open)) {
    setStyleSheet(QStringLiteral("QLabel { color: #0645ad; }"));
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Acts on release, as a button does: whoever presses on the link and drags off it before
    // letting go opens nothing. Both the position and rect() are in the label's own coordinates,
    // so they compare directly.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
      // The shown text is itself the address handed on, so changing the label's wording would
      // change what is opened.
      open_(text());
    }
    QLabel::mouseReleaseEvent(event);
  }

 private:
  std::function<void(const QString&)> open_;
};

}  // namespace

QString help_text(const AppPaths& paths) {
  // One entry is one paragraph, and an empty QString makes a blank line. Long paragraphs hold no
  // breaks of their own, since the help window wraps them to its width. The quoted button and menu
  // names are plain copies and have to be changed along with the labels they refer to.
  const QStringList lines = {
      QStringLiteral("Tavrin - Hilfe"),
      QString(),
      QStringLiteral("Ausführliche lokale Anleitung"),
      QStringLiteral("Im Menü 'Hilfe' öffnet 'Lokale Anleitung im Browser' die vollständige "
                     "Beschreibung für alte und neue Projekte sowie alle Pfadzuordnungen."),
      QString(),
      QStringLiteral("Zweck"),
      QStringLiteral("Das Programm ergänzt Fling. Fling darf unverändert weiterlaufen. Dieser "
                     "Uploader ist insbesondere für gezielte Zevov-Projektänderungen gedacht."),
      QString(),
      QStringLiteral("Erster Start"),
      QStringLiteral("1. Ein Profil anlegen, auf einem von drei Wegen:"),
      QStringLiteral("   - im Fenster mit 'Neues Profil': lokaler Ordner, Server, Verbindung "
                     "(SFTP, FTPS oder FTP), Zielordner und Benutzername eintragen;"),
      QStringLiteral("   - auf der Kommandozeile, z. B. tavrin profile add site --local ~/site "
                     "--host web01.example --security sftp --remote /htdocs --username alice;"),
      QStringLiteral("   - vorhandene Fling-Aufträge mit 'Fling einlesen' übernehmen. Dabei "
                     "werden keine Kennwörter kopiert."),
      QStringLiteral("2. Das Profil auswählen und die Zugangsdaten einmal sicher speichern "
                     "('Zugangsdaten'); bei SFTP zuvor den Host-Key mit 'SFTP-Host-Key' "
                     "bestätigen."),
      QStringLiteral("3. 'Änderungen hochladen' verwenden. Der erste Lauf prüft den Server und "
                     "lädt hoch, was dort fehlt oder eine andere Größe hat; gelöscht wird dabei "
                     "nichts. 'Baseline' ist nur nötig, wenn der Server den Stand bereits sicher "
                     "hat und nichts übertragen werden soll."),
      QStringLiteral("4. Danach lädt 'Änderungen hochladen' nur noch hoch, was sich seitdem "
                     "geändert hat; der Hintergrundmonitor tut das für aktive Profile von "
                     "selbst."),
      QString(),
      QStringLiteral("Sicherheit"),
      QString::fromUtf8(platform::CREDENTIAL_STORE_TEXTS.window_security_note) +
          QStringLiteral(
              " Bei SFTP muss der SSH-Fingerprint vor der Anmeldung extern verglichen und mit "
              "'SFTP-Host-Key' bestätigt werden. Server-Löschungen sind standardmäßig "
              "ausgeschaltet. Temporäre Upload-Dateien werden erst nach vollständiger "
              "Übertragung umbenannt."),
      QString(),
      QStringLiteral("Projektanbindung"),
      QStringLiteral("Die Kommandozeile kann mit 'register-project' eine tavrin.json und eine "
                     "Baseline erzeugen. Danach lädt 'project --project <Ordner>' nur Änderungen "
                     "dieses Projekts hoch."),
      QString(),
      QStringLiteral("Protokolle"),
      q(platform::utf8_from_path(paths.logs_dir)),
  };
  return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString deletion_question_text(const QString& label, const std::vector<std::string>& names,
                               std::int64_t limit) {
  // Keeps the question small enough to read: 10 names are listed in full, while 12 give the first
  // ten and "... und 2 weitere".
  constexpr std::size_t SHOWN = 10;
  // Collected apart and put into the sentence by the last arg() call. A file name may contain
  // something like "%1", and any arg() after it would take that for a placeholder.
  QString listed;
  for (std::size_t i = 0; i < names.size() && i < SHOWN; ++i) {
    // Names come from the file system and can hold control characters, so they pass through
    // printable() before they reach a dialog; each starts its own indented line.
    listed += QStringLiteral("\n    ") + QString::fromStdString(printable(names[i]));
  }
  if (names.size() > SHOWN) {
    listed += QStringLiteral("\n    ... und %1 weitere").arg(names.size() - SHOWN);
  }
  // Only a change run asks ("Änderungen für …"): its subject is plural.
  return QStringLiteral(
             "%1 würden %2 auf dem Server löschen, mehr als die erlaubten %3:%4\n\n"
             "Fehlen diese Dateien lokal mit Absicht? Bei \"Nein\" wird nichts gelöscht; die "
             "Uploads laufen weiter.")
      .arg(label, names.size() == 1 ? QStringLiteral("1 Datei")
                                    : QStringLiteral("%1 Dateien").arg(names.size()))
      .arg(limit)
      .arg(listed);
}

// The text states as fact that no login was tried and no file was touched, so it fits only an
// error raised before authentication. From the error it takes just the two keys, expected and
// received; everything else is fixed wording.
QString host_key_mismatch_message(const HostKeyMismatchError& error) {
  const QStringList lines = {
      QStringLiteral("Der SFTP-Server hat einen anderen SSH-Host-Key geliefert als den, dem Sie "
                     "bisher vertraut haben."),
      QString(),
      QStringLiteral("Bisher gespeichert:"),
      q(error.expected()),
      QString(),
      QStringLiteral("Jetzt vom Server empfangen:"),
      q(error.actual()),
      QString(),
      QStringLiteral("Die Verbindung wurde aus Sicherheitsgründen sofort abgebrochen, noch bevor "
                     "Benutzername oder Kennwort zur Anmeldung verwendet wurden. Es wurde keine "
                     "Datei hochgeladen, ersetzt oder gelöscht. Der gespeicherte Host-Key blieb "
                     "unverändert."),
      QString(),
      QStringLiteral("Mögliche Ursachen:"),
      QStringLiteral("\u2022 STRATO hat den Server-Host-Key regulär ausgetauscht."),
      QStringLiteral(
          "\u2022 Servername, DNS, Netzwerk oder Verbindung zeigen auf ein falsches System."),
      QStringLiteral("\u2022 Jemand versucht, die verschlüsselte Verbindung umzuleiten."),
      QString(),
      QStringLiteral("Was Sie jetzt tun müssen:"),
      QStringLiteral("1. Den neuen Fingerprint nicht ungeprüft übernehmen und den Upload nicht "
                     "wiederholen."),
      QStringLiteral("2. Prüfen, ob im Profil der richtige STRATO-Server eingetragen ist."),
      QStringLiteral(
          "3. Den aktuellen ED25519-SHA256-Fingerprint unabhängig bei STRATO bestätigen."),
      QStringLiteral("4. Nur wenn STRATO exakt den neuen Wert bestätigt: Profil markieren, "
                     "'SFTP-Host-Key' aufrufen und den bestätigten Wert vollständig eingeben."),
      QStringLiteral(
          "5. Bei fehlender Bestätigung den bisherigen Key beibehalten und STRATO kontaktieren."),
  };
  return lines.join(QLatin1Char('\n'));
}

namespace {

// An ISO 8601 time in UTC as German readers write it; as given when it is
// none.
QString utc_time(const std::string& iso) {
  // A time ending in Z or an offset is converted exactly: "2030-03-01T12:00:00+02:00" becomes
  // "01.03.2030 10:00 UTC". Without either, Qt reads it as local time and toUTC() shifts it, so
  // callers should pass the zone along.
  const QDateTime time = QDateTime::fromString(q(iso), Qt::ISODate);
  // The inner quotes keep the letters of UTC literal in Qt's format. Text that does not parse, the
  // empty string included, is returned unchanged, so the reader still sees what the certificate
  // data said.
  return time.isValid() ? time.toUTC().toString(QStringLiteral("dd.MM.yyyy HH:mm 'UTC'")) : q(iso);
}

}  // namespace

// Like the host key message, it promises that the connection ended before user name or password
// were sent, so it may be used only for a refusal at that stage.
QString certificate_refusal_message(const CertificateDetails& certificate) {
  QStringList names;
  for (const auto& name : certificate.names) {
    names << q(name);
  }
  // Not const, unlike the lists above, because the confirmed fingerprint and the closing advice
  // are appended below. A certificate without names shows "keine" so that the line is not left
  // blank.
  QStringList lines = {
      QStringLiteral("Der FTPS-Server %1:%2 hat ein TLS-Zertifikat gezeigt, dem Tavrin für "
                     "dieses Profil nicht vertraut.")
          .arg(q(certificate.host))
          .arg(certificate.port),
      QString(),
      QStringLiteral("Grund: %1").arg(q(certificate.reason)),
      QString(),
      QStringLiteral("Ausgestellt für: %1").arg(q(certificate.subject)),
      QStringLiteral("Aussteller: %1").arg(q(certificate.issuer)),
      QStringLiteral("Namen: %1")
          .arg(names.isEmpty() ? QStringLiteral("keine") : names.join(QStringLiteral(", "))),
      QStringLiteral("Gültig von %1 bis %2")
          .arg(utc_time(certificate.not_before), utc_time(certificate.not_after)),
      QStringLiteral("Fingerprint: %1").arg(q(certificate.fingerprint)),
  };
  // Present only if the profile already had a confirmed certificate. Directly under the new
  // fingerprint, it lets the user compare the two; without it the line is left out.
  if (!certificate.stored_fingerprint.empty()) {
    lines << QStringLiteral("Bisher bestätigt: %1").arg(q(certificate.stored_fingerprint));
  }
  lines << QString()
        << QStringLiteral(
               "Die Verbindung wurde abgebrochen, bevor Benutzername oder Kennwort "
               "gesendet wurden. Es wurde keine Datei hochgeladen, ersetzt oder "
               "gelöscht.")
        << QString()
        << QStringLiteral(
               "Vertrauen Sie diesem Zertifikat nur, wenn Ihr Hoster genau diesen "
               "Fingerprint auf einem anderen Weg bestätigt (Kundenbereich, Support). "
               "Mit \"Zertifikat vertrauen\" geben Sie den bestätigten Wert ein; "
               "stimmt er, verwendet dieses Profil künftig genau dieses Zertifikat.");
  return lines.join(QLatin1Char('\n'));
}

QDialog* show_help_window(QWidget* parent, const AppPaths& paths) {
  // Qt::Window gives the dialog a title bar and place of its own, while the parent still owns it
  // and destroys it along with itself.
  auto* window = new QDialog(parent, Qt::Window);
  // Closing frees the dialog, so a caller that keeps the pointer needs a QPointer or the
  // destroyed() signal to notice. Without this, each opening would leave a hidden window behind
  // until the parent ends.
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setModal(false);
  window->setObjectName(QStringLiteral("help-window"));
  window->setWindowTitle(QStringLiteral("Hilfe - %1").arg(QString::fromUtf8(APP_NAME)));
  window->resize(720, 540);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(14, 14, 14, 14);
  auto* text = new QPlainTextEdit(window);
  text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  text->setWordWrapMode(QTextOption::WordWrap);
  text->document()->setDocumentMargin(8);
  text->setPlainText(help_text(paths));
  // Read-only rather than disabled, so the text can still be selected and copied, for example the
  // log folder at its end.
  text->setReadOnly(true);
  layout->addWidget(text);
  window->show();
  return window;
}

QDialog* show_info_window(QWidget* parent, const AppPaths& paths,
                          std::function<void(const QString&)> open_link) {
  auto* window = new QDialog(parent, Qt::Window);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setModal(false);
  window->setObjectName(QStringLiteral("info-window"));
  window->setWindowTitle(QStringLiteral("Info - %1").arg(QString::fromUtf8(APP_NAME)));
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(18, 18, 18, 18);
  // The layout adds no gaps itself; the addSpacing() calls below set each one separately.
  layout->setSpacing(0);
  layout->setSizeConstraint(QLayout::SetFixedSize);  // not resizable

  // A missing or unreadable picture yields a null pixmap and no exception. The window then appears
  // without the logo and without the gap below it, and its fixed size follows the smaller content.
  const QPixmap logo(q(platform::utf8_from_path(paths.assets_dir / "tavrin-128.png")));
  if (!logo.isNull()) {
    auto* image = new QLabel(window);
    image->setPixmap(logo);
    layout->addWidget(image, 0, Qt::AlignHCenter);
    layout->addSpacing(8);
  }
  auto* name = new QLabel(QString::fromUtf8(APP_NAME), window);
  // Starts from the application's font so that only size and weight differ from the other labels.
  QFont big = QApplication::font();
  big.setPointSize(14);
  big.setBold(true);
  name->setFont(big);
  layout->addWidget(name, 0, Qt::AlignHCenter);
  layout->addSpacing(2);
  layout->addWidget(
      new QLabel(QStringLiteral("Version %1").arg(QString::fromUtf8(APP_VERSION)), window), 0,
      Qt::AlignHCenter);
  layout->addSpacing(8);
  layout->addWidget(new QLabel(QString::fromUtf8(CONTACT), window), 0, Qt::AlignHCenter);
  layout->addSpacing(6);
  // Moves the callback into the label, which keeps it as long as the window lives; `open_link`
  // must not be used after this. Whatever it captures has to stay valid for that time.
  auto* link = new LinkLabel(QString::fromUtf8(WEBSITE), window, std::move(open_link));
  link->setObjectName(QStringLiteral("website-link"));
  layout->addWidget(link, 0, Qt::AlignHCenter);
  layout->addSpacing(12);
  auto* close = new QPushButton(QStringLiteral("Schließen"), window);
  // Push buttons in a QDialog are auto-default otherwise, and Enter would then press this one and
  // close the window.
  close->setAutoDefault(false);
  // Closing from the button's own click is fine despite WA_DeleteOnClose, since Qt defers the
  // deletion until control is back in the event loop.
  QObject::connect(close, &QPushButton::clicked, window, &QDialog::close);
  layout->addWidget(close, 0, Qt::AlignHCenter);
  window->show();
  return window;
}

}  // namespace tavrin::gui
