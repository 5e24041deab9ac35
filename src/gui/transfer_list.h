#pragma once
// What the window shows of a run's files: a table of each file with its
// state and its own progress, fed from the run's file events in batches,
// the figures of the whole run (rate, time left), and the bar's mapping.

#include <QAbstractTableModel>
#include <QString>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/run/progress_text.h"
#include "core/transfer/progress_observer.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTableView;

namespace tavrin::gui {

// What a QProgressBar is set to for a report: a fixed range of thousandths
// once anything is measured, so the range never falls to the busy form
// while files count; busy (maximum 0) only for a phase with no measure.
struct BarState {
  int maximum = 1000;
  int value = 0;
  [[nodiscard]] bool busy() const { return maximum == 0; }
  bool operator==(const BarState&) const = default;
};

[[nodiscard]] BarState bar_state(const Progress& progress);

// The German word of a file's state: "wartet", "läuft", "fertig",
// "fehlgeschlagen", "übersprungen".
[[nodiscard]] QString state_word(FileState state);

// One file of the run as the table shows it.
struct TransferRow {
  std::string name;  // profile-relative
  FileState state = FileState::waiting;
  bool deletion = false;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::string reason;
};

// The files of one run, in the order the run named them: a flat vector
// with an index by name, changed a batch of events at a time, so a run of
// ten thousand files costs one insertion and one change signal per batch.
class TransferModel final : public QAbstractTableModel {
 public:
  enum Column { state_column, name_column, progress_column, size_column, reason_column, columns };
  // The share done in thousandths, for the progress column's bar.
  static constexpr int PERMILLE_ROLE = Qt::UserRole + 1;

  // Files by state, and the failed ones that were uploads.
  struct Counts {
    std::array<std::size_t, 5> by_state{};
    std::size_t failed_uploads = 0;
    [[nodiscard]] std::size_t of(FileState state) const {
      return by_state.at(static_cast<std::size_t>(state));
    }
    [[nodiscard]] std::size_t total() const;
  };

  using QAbstractTableModel::QAbstractTableModel;

  void clear();
  // Applies a batch of events, oldest first. A file met first is added; a
  // file that ended keeps its end against a late report of its bytes.
  void apply(const std::vector<FileEvent>& events);

  [[nodiscard]] const Counts& counts() const { return counts_; }
  [[nodiscard]] const std::vector<TransferRow>& rows() const { return rows_; }
  // The first row that has not ended, or rowCount() when all have; rows
  // only ever end, so the search goes on from where it stopped.
  [[nodiscard]] int first_unfinished() const;
  // The names of the uploads that failed, in the run's order.
  [[nodiscard]] std::vector<std::string> failed_uploads() const;

  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation,
                                    int role) const override;

 private:
  std::vector<TransferRow> rows_;
  std::unordered_map<std::string, std::size_t> index_;  // "+name" uploads, "-name" deletions
  Counts counts_;
  mutable std::size_t unfinished_ = 0;

  void count(FileState state, bool deletion, int delta);
};

// "248 Dateien: 41 fertig, 2 laufen, 203 warten, 2 fehlgeschlagen".
[[nodiscard]] QString counts_text(const TransferModel::Counts& counts);

// The tab of the run's files: counts, the table, the full reason of the
// selected file, and the retry of the failed uploads.
class TransferPanel final : public QWidget {
 public:
  explicit TransferPanel(QWidget* parent, std::function<void()> retry);

  // The events of run `run` (a serial each run has its own); a run other
  // than the one shown replaces it, titled `label`, for `profile_id`;
  // true when it did.
  bool apply(std::uint64_t run, const QString& label, const std::string& profile_id,
             const std::vector<FileEvent>& events);
  // Whether an action runs, which the retry has to wait for.
  void set_busy(bool busy);

  [[nodiscard]] TransferModel& model() { return model_; }
  [[nodiscard]] const std::string& profile_id() const { return profile_id_; }
  [[nodiscard]] QTableView* table() const { return table_; }
  [[nodiscard]] QPushButton* retry_button() const { return retry_; }
  [[nodiscard]] QString summary() const;
  [[nodiscard]] QString detail() const;
  // No height of its own: the log beside it sets the height of their tabs
  // (a tab widget asks its pages, whatever their policy), the table scrolls.
  [[nodiscard]] QSize sizeHint() const override;

 private:
  TransferModel model_;
  std::uint64_t run_ = 0;
  std::string profile_id_;
  QString label_;
  bool busy_ = false;
  QLabel* summary_ = nullptr;
  QTableView* table_ = nullptr;
  QPlainTextEdit* detail_ = nullptr;
  QPushButton* retry_ = nullptr;

  void refresh();
  void show_detail();
};

// Keeps `text` (a log in a page of its own, at the page's top) at the
// most whole lines the page has room for, nine at least, so the newest line
// is never cut in half however tall the page grows.
void keep_whole_lines(QPlainTextEdit* text, QWidget* page);

// The rate and the time left of the running phase, in labels of their own
// that keep their room, so nothing moves as the figures change.
class RunFigures final : public QWidget {
 public:
  explicit RunFigures(QWidget* parent);
  // The figures of the last line `text` described; none: dashes.
  void show_figures(const ProgressText* text);
  [[nodiscard]] QString rate() const;
  [[nodiscard]] QString time_left() const;

 private:
  QLabel* rate_ = nullptr;
  QLabel* left_ = nullptr;
};

}  // namespace tavrin::gui
