#pragma once
// The main window: input and output choice (by their buttons, a double click on their boxes,
// or a file or folder dropped on the window), Start, Open output folder and Exit, progress
// and the log pane on "&Main"; the kinds to extract, the log switches and the recognition profile
// on "S&etup"; the product line and two links on "&About". The engine and the run driver see it as
// their run_view and the icon harvester as its window_icon.

#include "engine/media_type.h"
#include "engine/run_view.h"
#include "input/window_icon.h"
#include "settings/settings_file.h"
#include "settings/settings_store.h"

#include <QImage>
#include <QWidget>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;

namespace quarrybin {
class carver;
class icon_harvester;
class run_driver;
struct scan_state;
} // namespace quarrybin

namespace quarrybin::ui {

class presenter;

inline constexpr const char* web_address = "https://quarrybin.example/";
inline constexpr const char* mail_address = "quarrybin@example.org";

class tmainform : public QWidget, public run_view, public window_icon, public settings_view {
    Q_OBJECT
public:
    tmainform(scan_state& state, presenter& shows, QWidget* parent = nullptr);
    ~tmainform() override;

    QTabWidget* PageControl1;
    QWidget* TabSheet1;
    QWidget* TabSheet2;
    QWidget* TabSheet3;
    // "&Main"
    QGroupBox* GroupBox1;
    QLabel* file_in_namelabel;
    QPushButton* in_button; // "&Input...", the picker
    QGroupBox* GroupBox2;
    QLabel* file_out_namelabel;
    QPushButton* out_button; // "&Output...", the folder chooser
    QLabel* Label1;
    QProgressBar* ProgressBar1;
    QPushButton* riper;
    QPushButton* open_out_button; // enabled once a run has ended
    QPushButton* Button1;
    QGroupBox* MemoBox1;
    QPlainTextEdit* Memo1;
    // "S&etup"
    QGroupBox* GroupBox3;
    std::array<QCheckBox*, media_type_count> type_boxes{}; // media_type order
    QGroupBox* GroupBox4;                                  // the untitled box of the log switches
    QCheckBox* graf_othet;
    QCheckBox* file_othet;
    QLineEdit* report;
    QGroupBox* GroupBox5; // the untitled box of the recognition switch and the size limits
    QGroupBox* GroupBox6; // "More kinds": the extended profile's own kinds
    QCheckBox* extended_box;
    QLabel* size_label;       // "Item size"
    QLineEdit* min_size_edit; // items smaller are not written
    QLabel* size_to_label;    // "to"
    QLineEdit* max_size_edit; // items larger are not written; empty: the profile's default
    // "&About"
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label6;
    QLabel* Label4;
    QLabel* Label7;
    QLabel* Label5;

    QCheckBox* type_box(media_type t) const { return type_boxes[index_of(t)]; }

    // Handlers.
    void FormCreate();
    void riperClick();
    void Exit1Click();
    void file_othetClick();
    void Label4Click();
    void Label5Click();
    void Open1Click();
    void Save1Click();
    void open_outClick();
    // A file or device dropped becomes the input, a folder the input with its subfolders;
    // false (and nothing changed) for anything else or during a run.
    bool take_dropped(const QString& path);

    // Where FormCreate loads and Exit1Click stores the settings; tests point it elsewhere.
    settings_location settings_at;
    // How Exit1Click ends the process; tests put a recorder here.
    std::function<void(int)> end_process;

    // The progress scale in bytes, as the run gave it; the bar shows it scaled to int.
    std::int64_t progress_maximum() const { return progress_max_; }
    std::int64_t progress_position() const { return progress_pos_; }
    bool run_going() const;
    // The engine the window drives; tests read the profile Start set on it.
    const carver& engine() const { return *engine_; }

    // run_view
    void set_status(std::string_view text) override;
    void set_progress_max(std::int64_t total) override;
    void step_progress(std::int64_t bytes) override;
    void reset_progress() override;
    void clear_log() override;
    void append_log(std::string_view line) override;
    std::vector<std::string> log_lines() const override;
    bool show_statistic() const override;
    bool save_report() const override;
    std::string report_name() const override;
    void set_start_caption(std::string_view caption) override;
    void show_error(std::string_view message, std::string_view path) override;
    void show_failure(std::string_view message) override; // also settings_view's
    void pump_events() override;
    void show_statistics(const scan_state& state) override;
    void read_error(std::string_view path, std::int64_t offset, std::int64_t length) override;
    void block_scanned(std::int64_t bytes) override;
    void item_failed(std::string_view path, int error) override;
    void run_stopped() override;

    // window_icon
    void set(const QImage& icon) override;
    void clear() override;
    QImage current() const override;

    // settings_view
    bool checked(std::string_view box) const override;
    void set_checked(std::string_view box, bool on) override;
    void set_in_label(std::string_view text) override;
    void set_out_label(std::string_view text) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void build_main_page();
    void build_setup_page();
    void build_about_page();
    void fit_captions();
    int path_room(const QLabel* label) const;
    void show_path(QLabel* label, std::string_view text);
    void show_progress();
    // The status line: the file being carved, the rate and the time left.
    void show_run_status(bool force);
    // The size fields into the scan state; false (and told when `tell`) for a text that is
    // no size.
    bool take_size_fields(bool tell);
    void show_size_fields();
    QCheckBox* box_named(std::string_view name) const;

    scan_state& state_;
    presenter& shows_;
    std::unique_ptr<carver> engine_;
    std::unique_ptr<icon_harvester> icons_;
    std::unique_ptr<run_driver> driver_;

    std::int64_t progress_max_ = 100;
    std::int64_t progress_pos_ = 0;
    std::int64_t files_done_ = 0; // bytes of the files before the current one
    std::int64_t file_size_ = 0;  // the current file's size
    std::int64_t file_scanned_ = 0;
    std::string file_status_; // the current file, as the engine named it
    std::chrono::steady_clock::time_point run_started_{};
    std::chrono::steady_clock::time_point status_drawn_{};
    // Raised by Stop, by the stop question and by the failure box; read by the engine.
    std::atomic<bool> stop_{false};
    bool failure_asked_ = false; // this run's first failed item has been shown
    bool run_was_stopped_ = false;
    bool exit_requested_ = false;
    // The log lines as the engine gave them, byte for byte; used while the pane still shows
    // exactly them, so that file names that are not UTF-8 reach the report unchanged.
    std::vector<std::string> log_bytes_;
    QImage icon_;
    bool close_requested_ = false;
};

// Sets a label's text and sizes the label to it, as an auto-size label does.
void set_auto_text(QLabel* label, const QString& text);
// The same for a label with `room` pixels to its right: a longer text is elided in the middle
// and shown whole as the label's tooltip.
void set_fitted_text(QLabel* label, const QString& text, int room);

} // namespace quarrybin::ui
