/*
 * Turns batches of file events into a table, a summary line and a text on failures.
 * TransferPanel::apply() clears the model when the run number changes, hands it the events, then
 * refreshes the labels and the retry button from the counts the model keeps up to date. The model
 * holds rows in order of arrival and finds them by kind and name, so a later event changes its row
 * in place. Free functions map phases and states to bar values and words. Two smaller helpers fit
 * a text area to whole lines and show rate and time left.
 */
#include "gui/transfer_list.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "gui/tooltip.h"

namespace tavrin::gui {
namespace {

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// Thousandths of `done` in `total`, for totals of any size: the division
// happens in floating point, and only the clamped result becomes an int.
int share(double done, double total) {
  // Rounding down keeps unfinished work below the full mark: 1999 of 2000 is 999.5 and gives 999.
  // `total` must be above zero, which both bar_state() and data() check before they call.
  return static_cast<int>(std::floor(std::clamp(1000.0 * done / total, 0.0, 1000.0)));
}

// The states a row does not leave for waiting or running again; apply() and first_unfinished()
// both build on this.
bool ended(FileState state) {
  return state == FileState::done || state == FileState::failed || state == FileState::skipped;
}

QString size_text(std::uint64_t bytes) {
  return QLocale(QLocale::German)
      .formattedDataSize(static_cast<qint64>(bytes), 1, QLocale::DataSizeIecFormat);
}

// The progress column as a bar of the platform's style with its share.
class ProgressDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    const QVariant permille = index.data(TransferModel::PERMILLE_ROLE);
    // The model gives this role a value in the progress column only; a cell without one is painted
    // as ordinary text.
    if (!permille.isValid()) {
      QStyledItemDelegate::paint(painter, option, index);
      return;
    }
    QStyleOptionProgressBar bar;
    bar.rect = option.rect.adjusted(2, 3, -2, -3);
    bar.minimum = 0;
    bar.maximum = 1000;
    bar.progress = permille.toInt();
    bar.text = index.data(Qt::DisplayRole).toString();
    bar.textVisible = true;
    bar.textAlignment = Qt::AlignCenter;
    bar.state = option.state | QStyle::State_Horizontal;
    const QWidget* widget = option.widget;
    // An option may come without a widget, and the application's style then draws the bar.
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
  }
};

}  // namespace

BarState bar_state(const Progress& p) {
  switch (p.phase) {
    case RunPhase::listing:
      return BarState{0, 0};
    case RunPhase::uploading:
    case RunPhase::checking:
      // Bytes are the finer measure and go first. With no bytes to count, as when all files are
      // empty, the case falls through to whole files: 3 of 4 gives 750 of 1000.
      if (p.bytes_total > 0) {
        return BarState{
            1000, share(static_cast<double>(p.bytes_done), static_cast<double>(p.bytes_total))};
      }
      [[fallthrough]];
    case RunPhase::scanning:
    case RunPhase::deleting:
      if (p.files_total > 0) {
        return BarState{
            1000, share(static_cast<double>(p.files_done), static_cast<double>(p.files_total))};
      }
      // A scan that has not counted yet, or an empty batch: nothing to
      // measure, which the bar shows as busy.
      return BarState{0, 0};
  }
  return BarState{0, 0};
}

QString state_word(FileState state) {
  switch (state) {
    case FileState::waiting:
      return QStringLiteral("wartet");
    case FileState::running:
      return QStringLiteral("läuft");
    case FileState::done:
      return QStringLiteral("fertig");
    case FileState::failed:
      return QStringLiteral("fehlgeschlagen");
    case FileState::skipped:
      return QStringLiteral("übersprungen");
  }
  return {};
}

void TransferModel::clear() {
  beginResetModel();
  rows_.clear();
  rows_.shrink_to_fit();
  index_.clear();
  counts_ = Counts{};
  // Has to go back to zero with the rows, or first_unfinished() would start its search in the
  // middle of the next run.
  unfinished_ = 0;
  endResetModel();
}

std::size_t TransferModel::Counts::total() const {
  std::size_t sum = 0;
  for (const std::size_t n : by_state) {
    sum += n;
  }
  return sum;
}

void TransferModel::count(FileState state, bool deletion, int delta) {
  // Only the sign of `delta` matters. The counters are unsigned, so a state may be taken out only
  // after it was counted in.
  const auto step = [delta](std::size_t& n) { n = delta > 0 ? n + 1 : n - 1; };
  step(counts_.by_state.at(static_cast<std::size_t>(state)));
  // Kept apart from the failed total because the retry covers uploads alone; show_detail()
  // compares the two figures.
  if (state == FileState::failed && !deletion) {
    step(counts_.failed_uploads);
  }
}

void TransferModel::apply(const std::vector<FileEvent>& events) {
  // Rows below this index are known to the view and need a change signal; rows from it on are new
  // in this batch and are covered by the insertion.
  const std::size_t before = rows_.size();
  // The pair starts as an empty span: `first_changed` drops below `before` only when an older row
  // changes, which is the test at the end.
  std::size_t first_changed = before;
  std::size_t last_changed = 0;
  for (const FileEvent& event : events) {
    // The prefix gives an upload and a deletion of the same name a row each.
    std::string key = (event.deletion ? "-" : "+") + event.name;
    // The size before the push is the position the new row will get. Rows are never removed one by
    // one, only all together in clear(), so stored positions stay valid.
    const auto [it, added] = index_.try_emplace(std::move(key), rows_.size());
    if (added) {
      rows_.push_back(TransferRow{event.name, event.state, event.deletion, event.bytes_done,
                                  event.bytes_total, event.reason});
      count(event.state, event.deletion, +1);
      continue;
    }
    TransferRow& row = rows_[it->second];
    // Only a step back to waiting or running is refused; an ended row may still take another ended
    // state with its reason.
    if (ended(row.state) && !ended(event.state)) {
      continue;  // a late report of bytes after the file's end
    }
    // The old state leaves the counts before the row is overwritten, and the new one enters after.
    // A running upload that fails lowers `running` by one and raises both `failed` and
    // `failed_uploads`.
    count(row.state, row.deletion, -1);
    row.state = event.state;
    row.bytes_done = event.bytes_done;
    row.bytes_total = event.bytes_total;
    row.reason = event.reason;
    count(row.state, row.deletion, +1);
    if (it->second < before) {
      first_changed = std::min(first_changed, it->second);
      last_changed = std::max(last_changed, it->second);
    }
  }
  if (rows_.size() > before) {
    // The rows are in place already; the view learns of them in one step.
    beginInsertRows({}, static_cast<int>(before), static_cast<int>(rows_.size() - 1));
    endInsertRows();
  }
  // One signal spans the lowest to the highest changed row: changes in rows 3 and 90 report 3 to
  // 90, including untouched rows between them. That costs some repainting but keeps it to a single
  // signal.
  if (first_changed < before) {
    emit dataChanged(index(static_cast<int>(first_changed), 0),
                     index(static_cast<int>(last_changed), columns - 1));
  }
}

int TransferModel::first_unfinished() const {
  // Can move forward only because apply() refuses to reopen an ended row and new rows join at the
  // end. A change to either rule would make this skip unfinished rows.
  while (unfinished_ < rows_.size() && ended(rows_[unfinished_].state)) {
    ++unfinished_;
  }
  return static_cast<int>(unfinished_);
}

std::vector<std::string> TransferModel::failed_uploads() const {
  std::vector<std::string> names;
  for (const TransferRow& row : rows_) {
    if (row.state == FileState::failed && !row.deletion) {
      names.push_back(row.name);
    }
  }
  return names;
}

int TransferModel::rowCount(const QModelIndex& parent) const {
  // The table is flat: a valid parent is a cell, and cells have no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TransferModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : columns;
}

QVariant TransferModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || static_cast<std::size_t>(index.row()) >= rows_.size()) {
    return {};
  }
  const TransferRow& row = rows_[static_cast<std::size_t>(index.row())];
  // A finished file counts as whole whatever its bytes say, so an empty file or a deletion with a
  // total of 0 still ends at 100 %. Before that, a total of 0 shows as 0 and never reaches the
  // division in share().
  const int permille = row.state == FileState::done ? 1000
                       : row.bytes_total > 0        ? share(static_cast<double>(row.bytes_done),
                                                            static_cast<double>(row.bytes_total))
                                                    : 0;
  if (role == PERMILLE_ROLE) {
    return index.column() == progress_column ? QVariant(permille) : QVariant();
  }
  if (role == Qt::ToolTipRole) {
    // The reason in full, whatever the column's width.
    return row.reason.empty() ? QVariant()
                              : QVariant(q(row.name) + QStringLiteral(": ") + q(row.reason));
  }
  if (role == Qt::ForegroundRole && row.state == FileState::failed) {
    return QColor(0xb0, 0x00, 0x20);
  }
  if (role != Qt::DisplayRole) {
    return {};
  }
  switch (index.column()) {
    case state_column:
      return state_word(row.state);
    case name_column:
      return row.deletion ? q(row.name) + QStringLiteral(" (löschen)") : q(row.name);
    case progress_column:
      // Whole percent, rounded down: 999 thousandths read 99 %, so 100 % appears only at the full
      // 1000.
      return QStringLiteral("%1 %").arg(permille / 10);
    case size_column:
      return row.deletion ? QString() : size_text(row.bytes_total);
    case reason_column:
      return q(row.reason);
    default:
      return {};
  }
}

QVariant TransferModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole || orientation != Qt::Horizontal) {
    return {};
  }
  switch (section) {
    case state_column:
      return QStringLiteral("Status");
    case name_column:
      return QStringLiteral("Datei");
    case progress_column:
      return QStringLiteral("Fortschritt");
    case size_column:
      return QStringLiteral("Größe");
    case reason_column:
      return QStringLiteral("Grund");
    default:
      return {};
  }
}

QString counts_text(const TransferModel::Counts& c) {
  if (c.total() == 0) {
    return QStringLiteral("Noch keine Übertragung in dieser Sitzung.");
  }
  QStringList parts;
  const auto add = [&parts](std::size_t n, const QString& word) {
    // States without files are left out: two done and one running read "3 Dateien: 2 fertig, 1
    // läuft".
    if (n > 0) {
      parts << QStringLiteral("%1 %2").arg(n).arg(word);
    }
  };
  const std::size_t running = c.of(FileState::running);
  const std::size_t waiting = c.of(FileState::waiting);
  add(c.of(FileState::done), QStringLiteral("fertig"));
  add(running, running == 1 ? QStringLiteral("läuft") : QStringLiteral("laufen"));
  add(waiting, waiting == 1 ? QStringLiteral("wartet") : QStringLiteral("warten"));
  add(c.of(FileState::failed), QStringLiteral("fehlgeschlagen"));
  add(c.of(FileState::skipped), QStringLiteral("übersprungen"));
  return QStringLiteral("%1 %2: %3")
      .arg(c.total())
      .arg(c.total() == 1 ? QStringLiteral("Datei") : QStringLiteral("Dateien"))
      .arg(parts.join(QStringLiteral(", ")));
}

TransferPanel::TransferPanel(QWidget* parent, std::function<void()> retry) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(6, 6, 6, 6);
  column->setSpacing(4);
  auto* top = new QHBoxLayout();
  summary_ = new QLabel(this);
  summary_->setObjectName(QStringLiteral("transfer-summary"));
  // With the width hint ignored, a long run label is cut off instead of forcing the whole panel
  // wider.
  summary_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  top->addWidget(summary_, 1);
  retry_ = add_button(this, QStringLiteral("Fehlgeschlagene erneut versuchen"), std::move(retry),
                      QStringLiteral("Lädt nur die fehlgeschlagenen Dateien dieses Laufs noch "
                                     "einmal hoch, so wie sie jetzt im Ordner liegen."));
  top->addWidget(retry_);
  column->addLayout(top);
  table_ = new QTableView(this);
  table_->setObjectName(QStringLiteral("transfers"));
  table_->setModel(&model_);
  // The view does not take ownership of a delegate, so the table is made its parent to have it
  // deleted.
  table_->setItemDelegateForColumn(TransferModel::progress_column, new ProgressDelegate(table_));
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setWordWrap(false);
  table_->setTextElideMode(Qt::ElideMiddle);
  table_->verticalHeader()->hide();
  // Fixed row heights: the view never measures ten thousand rows.
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 8);
  QHeaderView* header = table_->horizontalHeader();
  header->setSectionResizeMode(QHeaderView::Interactive);
  header->setStretchLastSection(true);
  // Columns wide enough for their longest word and figure, whatever the font.
  const QFontMetrics metrics = table_->fontMetrics();
  int state_width = metrics.horizontalAdvance(QStringLiteral("Status"));
  for (const FileState state : {FileState::waiting, FileState::running, FileState::done,
                                FileState::failed, FileState::skipped}) {
    state_width = std::max(state_width, metrics.horizontalAdvance(state_word(state)));
  }
  header->resizeSection(TransferModel::state_column, state_width + 20);
  header->resizeSection(TransferModel::name_column, metrics.averageCharWidth() * 44);
  header->resizeSection(TransferModel::progress_column,
                        metrics.horizontalAdvance(QStringLiteral("Fortschritt")) + 24);
  header->resizeSection(TransferModel::size_column,
                        metrics.horizontalAdvance(QStringLiteral("1023,9 MiB")) + 20);
  // Two rows, the header and the frame at both edges stay visible however small the panel gets.
  table_->setMinimumHeight(table_->verticalHeader()->defaultSectionSize() * 2 +
                           header->sizeHint().height() + 2 * table_->frameWidth());
  column->addWidget(table_, 1);
  // Room for two lines always, so that a reason appearing moves nothing; a
  // longer one scrolls there, and the row's tooltip has it too.
  detail_ = new QPlainTextEdit(this);
  detail_->setObjectName(QStringLiteral("transfer-detail"));
  detail_->setReadOnly(true);
  detail_->setFrameShape(QFrame::NoFrame);
  detail_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Lets the panel's own background show through, so the text looks like a label while it can
  // still be selected and scrolled.
  detail_->viewport()->setAutoFillBackground(false);
  detail_->setFixedHeight(detail_->fontMetrics().lineSpacing() * 2 +
                          static_cast<int>(2 * detail_->document()->documentMargin()));
  column->addWidget(detail_);
  // Needs setModel() to have run, since that creates the selection model. Setting a model again
  // would replace it and leave this connection on the old one.
  connect(table_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this] { show_detail(); });
  // Comes last because it writes to the summary, the button and the detail, and reads the table's
  // current row.
  refresh();
}

bool TransferPanel::apply(std::uint64_t run, const QString& label, const std::string& profile_id,
                          const std::vector<FileEvent>& events) {
  const bool fresh = run != run_;
  // Label and profile are taken from a run's first batch only; in later batches of the same run
  // they are ignored.
  if (fresh) {
    run_ = run;
    label_ = label;
    profile_id_ = profile_id;
    model_.clear();
  }
  model_.apply(events);
  refresh();
  // While files move, the first unfinished ones stay in view, unless the
  // user picked a row to look at.
  const int first = model_.first_unfinished();
  // When every row has ended, `first` equals the row count and the view stays where it is.
  // Clearing the model for a new run also drops the current row, so the table follows the files
  // again.
  if (first < model_.rowCount() && !table_->currentIndex().isValid()) {
    // One row earlier keeps the last ended file visible above the active ones: with row 12
    // unfinished, row 11 goes to the top.
    table_->scrollTo(model_.index(std::max(0, first - 1), 0), QAbstractItemView::PositionAtTop);
  }
  return fresh;
}

void TransferPanel::set_busy(bool busy) {
  busy_ = busy;
  refresh();
}

QSize TransferPanel::sizeHint() const {
  return {QWidget::sizeHint().width(), minimumSizeHint().height()};
}

QString TransferPanel::summary() const {
  return summary_->text();
}

QString TransferPanel::detail() const {
  return detail_->toPlainText();
}

void TransferPanel::refresh() {
  const TransferModel::Counts& c = model_.counts();
  summary_->setText(label_.isEmpty() ? counts_text(c)
                                     : label_ + QStringLiteral(" – ") + counts_text(c));
  // Failed deletions alone leave the button off, and so does a run without a profile, as there
  // would be nothing to retry with.
  retry_->setEnabled(!busy_ && c.failed_uploads > 0 && !profile_id_.empty());
  // The selected row's state or reason may have changed without the selection moving, so the
  // selection signal alone would leave an old text standing.
  show_detail();
}

void TransferPanel::show_detail() {
  const QModelIndex current = table_->currentIndex();
  if (current.isValid() && static_cast<std::size_t>(current.row()) < model_.rows().size()) {
    const TransferRow& row = model_.rows()[static_cast<std::size_t>(current.row())];
    // A selected row without a reason falls through to the general hint on failures below.
    if (!row.reason.empty()) {
      // All three values go in with a single arg() call, which replaces them in one pass; chained
      // calls would also replace a "%2" that stands in a file name.
      detail_->setPlainText(
          QStringLiteral("%1 (%2): %3").arg(q(row.name), state_word(row.state), q(row.reason)));
      return;
    }
  }
  const TransferModel::Counts& c = model_.counts();
  const std::size_t failed = c.of(FileState::failed);
  if (failed == 0) {
    detail_->clear();
    return;
  }
  QString text =
      QStringLiteral(
          "%1 fehlgeschlagen; eine Zeile auswählen zeigt den "
          "vollständigen Grund.")
          .arg(failed == 1 ? QStringLiteral("1 Datei") : QStringLiteral("%1 Dateien").arg(failed));
  // The total includes deletions and `failed_uploads` does not, so any difference is failed
  // deletions: 3 failed with 2 uploads among them means one deletion, and the sentence is added.
  if (failed > c.failed_uploads) {
    text += QStringLiteral(" Fehlgeschlagene Löschungen wiederholt der nächste Änderungslauf.");
  }
  detail_->setPlainText(text);
}

namespace {

// Watches the page's resize events and sets the height limits of the text inside it. The page is
// its parent and deletes it.
class WholeLines final : public QObject {
 public:
  WholeLines(QPlainTextEdit* text, QWidget* page) : QObject(page), text_(text) {
    page->installEventFilter(this);
    // Sets the nine-line minimum at once, before the page has had its first resize.
    fit(0);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize) {
      fit(static_cast<QWidget*>(watched)->height());
    }
    // The event is only observed; the page still has to lay itself out.
    return false;
  }

 private:
  QPlainTextEdit* text_;

  void fit(int room) {
    const int line = QFontMetrics(text_->font()).lineSpacing();
    // All height that is not text. The horizontal scroll bar is counted even while hidden, so its
    // appearance does not cut into the last line.
    const int chrome = static_cast<int>(2 * text_->document()->documentMargin()) +
                       2 * text_->frameWidth() + text_->horizontalScrollBar()->sizeHint().height();
    // With a line of 16, other height of 30 and room for 300, 270 / 16 gives 16 lines and a
    // maximum of 286. Room smaller than the other height gives a negative or zero count, which the
    // nine replaces.
    const int lines = std::max(9, (room - chrome) / line);
    // The minimum is always nine lines, so the layout can shrink the text again after the page was
    // tall.
    text_->setMinimumHeight(line * 9 + chrome);
    text_->setMaximumHeight(line * lines + chrome);
  }
};

}  // namespace

void keep_whole_lines(QPlainTextEdit* text, QWidget* page) {
  // The helper keeps a plain pointer to `text`, which therefore has to live as long as `page` can
  // be resized.
  new WholeLines(text, page);
}

RunFigures::RunFigures(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 4, 2);
  row->setSpacing(12);
  rate_ = new QLabel(this);
  rate_->setObjectName(QStringLiteral("rate"));
  left_ = new QLabel(this);
  left_->setObjectName(QStringLiteral("time-left"));
  // Room for the widest figures, so the row does not jump as they change.
  const QFontMetrics metrics(font());
  rate_->setMinimumWidth(metrics.horizontalAdvance(QStringLiteral("Rate: 1023.9 KiB/s")) + 4);
  left_->setMinimumWidth(metrics.horizontalAdvance(QStringLiteral("Restzeit: 59 min 59 s")) + 4);
  row->addWidget(rate_);
  row->addWidget(left_);
  // Fills both labels with dashes, so they are never blank before the first report.
  show_figures(nullptr);
}

void RunFigures::show_figures(const ProgressText* text) {
  const auto figure = [](const std::string& value) {
    // A missing report and an empty figure look the same: both become a dash after the fixed
    // caption.
    return value.empty() ? QStringLiteral("–") : q(value);
  };
  rate_->setText(QStringLiteral("Rate: ") + figure(text != nullptr ? text->rate() : ""));
  left_->setText(QStringLiteral("Restzeit: ") +
                 figure(text != nullptr ? text->time_remaining() : ""));
}

QString RunFigures::rate() const {
  return rate_->text();
}

QString RunFigures::time_left() const {
  return left_->text();
}

}  // namespace tavrin::gui
