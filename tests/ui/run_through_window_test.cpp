// Runs driven through the real main window: what the controls show before, during and after
// a run, and what Start, Exit and the close box do in the middle of one.

#include "engine/scan_state.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/qt_printers.h"
#include "tests/ui/scripted_presenter.h"
#include "ui/MessedgForm.h"
#include "ui/main_opendialog.h"
#include "ui/rip.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <filesystem>
#include <gtest/gtest.h>

namespace quarrybin {
namespace {

using testing::ascii;
using testing::bytes;
using testing::cat;
using testing::inert_noise;
using testing::small_gif;

// Runs `action` at the first pump of the run that follows.
void during_run(const std::function<void()>& action) {
    QMetaObject::invokeMethod(qApp, action, Qt::QueuedConnection);
}

// Runs `action` at the first pump once `ready` holds (pumps come once per pre-pass entry
// and once per block).
void during_run_once(std::function<bool()> ready, std::function<void()> action) {
    during_run([ready, action] {
        if (ready())
            action();
        else
            during_run_once(ready, action);
    });
}

class RunThroughWindow : public ::testing::Test {
protected:
    void SetUp() override {
        saved_cwd_ = QDir::currentPath();
        QDir::setCurrent(QString::fromStdString(tmp.path().string()));
        std::filesystem::create_directories(in);
        testing::write_file(in + "/a.bin",
                            cat({inert_noise(100, 1), small_gif(2), inert_noise(50, 3)}));
        testing::write_file(in + "/b.bin", cat({small_gif(4), inert_noise(10, 5), small_gif(6)}));
        testing::write_file(in + "/c.txt", inert_noise(300, 7));
        state.in_path = in;
        state.out_path = out;
        window.settings_at = ini_settings_at(QString::fromStdString(ini));
        window.end_process = [this](int code) { exit_codes.push_back(code); };
        shows.on_modal = [this](QDialog& d) {
            auto* stats = dynamic_cast<ui::TMessedgForm_f*>(&d);
            ASSERT_NE(stats, nullptr);
            caption_at_statistics = window.riper->text();
            total_files_shown = stats->Label19->text();
            gif_shown = stats->rows[1].value->text();
            jpg_shown = stats->rows[0].value->text();
            progress_at_statistics = window.progress_position();
            stats->Button1->click();
        };
    }
    void TearDown() override { QDir::setCurrent(saved_cwd_); }

    std::int64_t input_bytes() const {
        std::int64_t sum = 0;
        for (const auto& e : std::filesystem::directory_iterator(in))
            sum += static_cast<std::int64_t>(e.file_size());
        return sum;
    }

    testing::temp_dir tmp;
    const std::string in = tmp / "in";
    const std::string out = tmp / "out";
    const std::string ini = tmp / "config/Quarrybin.ini";
    scan_state state;
    testing::scripted_presenter shows;
    ui::tmainform window{state, shows};
    std::vector<int> exit_codes;
    QString caption_at_statistics, total_files_shown, gif_shown, jpg_shown;
    std::int64_t progress_at_statistics = -1;

private:
    QString saved_cwd_;
};

TEST_F(RunThroughWindow, ShowsProgressLogStatisticsAndCaptions) {
    window.graf_othet->setChecked(true);
    QString caption_during, status_during;
    bool running_during = false;
    during_run_once([&] { return !window.Label1->text().isEmpty(); },
                    [&] {
                        caption_during = window.riper->text();
                        status_during = window.Label1->text();
                        running_during = window.run_going();
                        // A second Start inside the run is ignored: one run, one statistics window.
                        window.riper->click();
                    });
    EXPECT_FALSE(window.open_out_button->isEnabled());
    window.riper->click();

    EXPECT_TRUE(running_during);
    EXPECT_EQ(caption_during, "Stop");
    EXPECT_TRUE(status_during.startsWith(QString::fromStdString(in + "/")))
        << status_during.toStdString();
    EXPECT_EQ(shows.modal_runs, 1);
    EXPECT_EQ(caption_at_statistics, "Stop");
    EXPECT_EQ(total_files_shown, "3");
    EXPECT_EQ(gif_shown, "3");
    EXPECT_EQ(jpg_shown, "0");
    EXPECT_EQ(progress_at_statistics, input_bytes());
    EXPECT_EQ(window.progress_maximum(), input_bytes());

    // Start keeps its accelerator once the run is over.
    EXPECT_EQ(window.riper->text(), "&Start");
    EXPECT_TRUE(window.Label1->text().startsWith("Operating time:  "));
    EXPECT_TRUE(window.Label1->text().endsWith("  Seconds"));
    EXPECT_EQ(window.ProgressBar1->value(), 0);
    const std::vector<std::string> log = window.log_lines();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], in + "/");
    const std::vector<std::string> files(log.begin() + 1, log.end());
    EXPECT_TRUE(std::find(files.begin(), files.end(), "   a.bin - 1 resource ") != files.end());
    EXPECT_TRUE(std::find(files.begin(), files.end(), "   b.bin - 2 resource ") != files.end());
    EXPECT_EQ(state.found_of(media_type::gif), 3);
    EXPECT_TRUE(std::filesystem::exists(out + "/gif/3.gif"));
    EXPECT_FALSE(window.run_going());

    // The finished run's folder is one press away.
    ASSERT_TRUE(window.open_out_button->isEnabled());
    window.open_out_button->click();
    ASSERT_EQ(shows.urls.size(), 1u);
    EXPECT_EQ(shows.urls[0], QUrl::fromLocalFile(QString::fromStdString(out)));
}

TEST_F(RunThroughWindow, DuringARunTheWindowStaysLiveAndChangesApplyToTheNextRun) {
    const auto statistics = shows.on_modal;
    int pickers = 0;
    shows.on_modal = [&](QDialog& d) {
        if (auto* picker = dynamic_cast<ui::Tmain_opendialog_f*>(&d)) {
            ++pickers;
            picker->Button1->click(); // the working folder, as a folder input
            return;
        }
        statistics(d);
    };
    during_run_once([&] { return !window.Label1->text().isEmpty(); },
                    [&] {
                        window.PageControl1->setCurrentIndex(1);
                        window.type_box(media_type::gif)->setChecked(false);
                        window.Open1Click();
                    });
    window.riper->click();
    EXPECT_EQ(pickers, 1);
    EXPECT_EQ(window.PageControl1->currentIndex(), 1);
    // The run kept the input and the switches it started with.
    EXPECT_EQ(gif_shown, "3");
    EXPECT_EQ(total_files_shown, "3");
    EXPECT_EQ(state.in_path, QDir::currentPath().toStdString());
    EXPECT_FALSE(state.single_file);
}

TEST_F(RunThroughWindow, WithoutShowStatisticTheLogStaysEmptyAndStatisticsStillOpen) {
    window.Memo1->setPlainText(QStringLiteral("left from before"));
    for (int run = 0; run < 2; ++run) {
        window.riper->click();
        EXPECT_TRUE(window.Memo1->toPlainText().isEmpty());
        EXPECT_EQ(shows.modal_runs, run + 1);
        EXPECT_EQ(total_files_shown, "3");
        EXPECT_EQ(window.riper->text(), "&Start");
    }
}

TEST_F(RunThroughWindow, TheReportFileIsWrittenInTheRunsOutputFolder) {
    window.graf_othet->setChecked(true);
    window.file_othet->setChecked(true);
    window.report->setText(QStringLiteral("mine.txt"));
    window.riper->click();
    EXPECT_FALSE(QFile::exists(QStringLiteral("mine.txt")));
    QFile report(QString::fromStdString(out + "/mine.txt"));
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    EXPECT_EQ(report.readAll().count("\r\n"), 3);
}

TEST_F(RunThroughWindow, ExitDuringARunStoresTheSettingsAndEndsWithCodeZero) {
    bool stored_before_end = false;
    window.end_process = [&](int code) {
        exit_codes.push_back(code);
        stored_before_end =
            QSettings(QString::fromStdString(ini), QSettings::IniFormat).value("Format/status") ==
            "1";
    };
    window.type_box(media_type::gif)->setChecked(false);
    during_run([&] { window.Button1->click(); });
    window.riper->click();
    EXPECT_EQ(exit_codes, std::vector<int>{0});
    EXPECT_TRUE(stored_before_end);
    QSettings stored(QString::fromStdString(ini), QSettings::IniFormat);
    EXPECT_EQ(stored.value("Path/in_path").toString().toStdString(), in);
    EXPECT_EQ(stored.value("Format/gif").toString(), "0");
}

TEST_F(RunThroughWindow, CloseBoxDuringARunLetsItFinishAndStoresNothing) {
    window.show();
    window.file_othet->setChecked(true);
    during_run([&] { window.close(); });
    window.riper->click();
    EXPECT_FALSE(window.isVisible());
    // The run went on to its end, report file included; its statistics window was closed at
    // once rather than waited for.
    EXPECT_TRUE(window.Label1->text().startsWith("Operating time:  "));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(out + "/report.txt")));
    EXPECT_EQ(state.total_files, 3);
    EXPECT_EQ(shows.modal_runs, 0);
    EXPECT_TRUE(exit_codes.empty());
    EXPECT_FALSE(
        QSettings(QString::fromStdString(ini), QSettings::IniFormat).contains("Format/status"));
}

TEST_F(RunThroughWindow, FirstStartShowsHintsAndInitialStates) {
    state = scan_state{};
    window.FormCreate();
    EXPECT_EQ(window.file_in_namelabel->text(), "DoubleClick to select in directory/file.");
    EXPECT_EQ(window.file_out_namelabel->text(), "DoubleClick to select output directory.");
    for (std::size_t i = 0; i < media_type_count; ++i)
        EXPECT_TRUE(window.type_boxes[i]->isChecked());
    EXPECT_TRUE(window.type_box(media_type::mpeg)->isHidden());
    EXPECT_FALSE(window.graf_othet->isChecked());
    EXPECT_FALSE(window.file_othet->isChecked());
    EXPECT_FALSE(window.report->isEnabled());
    EXPECT_EQ(window.report->text(), "report.txt");
    EXPECT_EQ(window.PageControl1->currentIndex(), 0);
    EXPECT_EQ(window.riper->text(), "&Start");
    EXPECT_TRUE(window.Label1->text().isEmpty());
    // The reference icons were built through the window's icon, which is empty again.
    EXPECT_TRUE(window.current().isNull());
}

TEST_F(RunThroughWindow, TheNextStartShowsWhatTheLastExitStored) {
    state.in_path.clear();
    window.file_othet->setChecked(true);
    window.type_box(media_type::png)->setChecked(false);
    window.type_box(media_type::mpeg)->setChecked(false);
    window.report->setText(QStringLiteral("typed.txt"));
    window.Exit1Click();
    // Changes after the last Exit are lost when the close box ends the program.
    window.type_box(media_type::bmp)->setChecked(false);
    window.close();

    scan_state next_state;
    ui::tmainform next(next_state, shows);
    next.settings_at = window.settings_at;
    next.FormCreate();
    EXPECT_EQ(next.file_in_namelabel->text(), "DoubleClick to select in directory/file.");
    EXPECT_EQ(next.file_out_namelabel->text().toStdString(), out);
    EXPECT_EQ(next_state.out_path, out);
    EXPECT_TRUE(next.file_othet->isChecked());
    EXPECT_TRUE(next.report->isEnabled());
    EXPECT_EQ(next.report->text(), "report.txt");
    EXPECT_FALSE(next.type_box(media_type::png)->isChecked());
    EXPECT_TRUE(next.type_box(media_type::bmp)->isChecked());
    EXPECT_FALSE(next.type_box(media_type::mpeg)->isChecked());
}

TEST_F(RunThroughWindow, AStoreThatFailsIsShownAndTheProgramGoesOn) {
    testing::write_file(tmp / "config", ascii("a file where the folder should be"));
    window.Exit1Click();
    EXPECT_TRUE(exit_codes.empty());
    ASSERT_EQ(shows.failures.size(), 1u);
}

} // namespace
} // namespace quarrybin
