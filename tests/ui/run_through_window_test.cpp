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
    // The queued connection only posts the action and returns. Tests call this before they click
    // Start, because that click comes back only when the run is over; the run's own event
    // processing then delivers the action in the middle of it.
    QMetaObject::invokeMethod(qApp, action, Qt::QueuedConnection);
}

// Runs `action` at the first pump once `ready` holds (pumps come once per pre-pass entry
// and once per block).
void during_run_once(std::function<bool()> ready, std::function<void()> action) {
    // Each check that fails posts a fresh one, so the wait needs no loop of its own. Both
    // functions are captured by value because the posted call outlives this one. If the condition
    // never holds, the action never runs, so tests check something the action sets.
    during_run([ready, action] {
        if (ready())
            action();
        else
            during_run_once(ready, action);
    });
}

// Each test gets a main window over a temporary folder, with a recording presenter in place of
// real dialogs. A test sets state or controls, clicks Start, and after the click returns compares
// what the window shows now with what was captured while the statistics dialog was open.
class RunThroughWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // The working folder moves into the temporary one so that relative names, and a picker
        // that offers the working folder, stay inside it.
        saved_cwd_ = QDir::currentPath();
        QDir::setCurrent(QString::fromStdString(tmp.path().string()));
        std::filesystem::create_directories(in);
        // The input is three files with three GIFs: one in a.bin, two in b.bin, none in c.txt. The
        // counts of 3 expected throughout the tests come from here.
        testing::write_file(in + "/a.bin",
                            cat({inert_noise(100, 1), small_gif(2), inert_noise(50, 3)}));
        testing::write_file(in + "/b.bin", cat({small_gif(4), inert_noise(10, 5), small_gif(6)}));
        testing::write_file(in + "/c.txt", inert_noise(300, 7));
        state.in_path = in;
        state.out_path = out;
        window.settings_at = ini_settings_at(QString::fromStdString(ini));
        // Recording the code instead of ending the process lets a test go on after Exit and look
        // at the window and the stored settings.
        window.end_process = [this](int code) { exit_codes.push_back(code); };
        // Runs while the dialog is open. The values are copied here because the window changes
        // again once the dialog is done: the caption goes back to Start and the bar to 0.
        shows.on_modal = [this](QDialog& d) {
            auto* stats = dynamic_cast<ui::TMessedgForm_f*>(&d);
            // A failed assertion leaves only this lambda, not the test. The captured fields then
            // keep their old values and the comparisons in the test fail too.
            ASSERT_NE(stats, nullptr);
            caption_at_statistics = window.riper->text();
            total_files_shown = stats->Label19->text();
            gif_shown = stats->rows[1].value->text();
            jpg_shown = stats->rows[0].value->text();
            progress_at_statistics = window.progress_position();
            written_shown = stats->written_value->text();
            failed_shown = stats->failed_value->text();
            passed_shown = stats->passed_value->text();
            stopped_shown = !stats->stopped_label->isHidden();
            stats->Button1->click();
        };
    }
    // Restores the working folder before the members are destroyed, so the process is no longer
    // inside the temporary folder when tmp goes away.
    void TearDown() override { QDir::setCurrent(saved_cwd_); }

    // Measures the expected progress total from the disk, so the tests hold no fixed sizes. It
    // doesn't go into subfolders; the fixture puts plain files only into the input folder.
    std::int64_t input_bytes() const {
        std::int64_t sum = 0;
        for (const auto& e : std::filesystem::directory_iterator(in))
            sum += static_cast<std::int64_t>(e.file_size());
        return sum;
    }

    // Has to stay the first member: the paths below are built from it, and it is destroyed after
    // everything that uses them.
    testing::temp_dir tmp;
    const std::string in = tmp / "in";
    const std::string out = tmp / "out";
    const std::string ini = tmp / "config/Quarrybin.ini";
    scan_state state;
    testing::scripted_presenter shows;
    // Takes the state and the presenter, so it is declared after both and destroyed before them.
    ui::tmainform window{state, shows};
    std::vector<int> exit_codes;
    QString caption_at_statistics, total_files_shown, gif_shown, jpg_shown;
    QString written_shown, failed_shown, passed_shown;
    bool stopped_shown = false;
    // Stays at -1 if no statistics dialog came up, which no real position can be mistaken for.
    std::int64_t progress_at_statistics = -1;

private:
    QString saved_cwd_;
};

TEST_F(RunThroughWindow, ShowsProgressLogStatisticsAndCaptions) {
    window.graf_othet->setChecked(true);
    QString caption_during, status_during;
    bool running_during = false;
    // The status label is empty until the run reports its first file, so waiting for text makes
    // sure the captured status is one of this run.
    during_run_once([&] { return !window.Label1->text().isEmpty(); },
                    [&] {
                        caption_during = window.riper->text();
                        status_during = window.Label1->text();
                        running_during = window.run_going();
                    });
    EXPECT_FALSE(window.open_out_button->isEnabled());
    // Returns only after the run and its statistics dialog are over; the lines below therefore see
    // the finished state, and the captured variables the running one.
    window.riper->click();

    EXPECT_TRUE(running_during);
    EXPECT_EQ(caption_during, "&Stop");
    EXPECT_TRUE(status_during.startsWith(QString::fromStdString(in + "/")))
        << status_during.toStdString();
    EXPECT_EQ(shows.modal_runs, 1);
    // The statistics open while the run still counts as going, so the button reads Stop until the
    // dialog has been left.
    EXPECT_EQ(caption_at_statistics, "&Stop");
    EXPECT_EQ(written_shown, "3");
    EXPECT_EQ(failed_shown, "0");
    EXPECT_FALSE(stopped_shown);
    // Files are counted whether or not they hold an item: c.txt has none and still makes the total
    // 3.
    EXPECT_EQ(total_files_shown, "3");
    EXPECT_EQ(gif_shown, "3");
    EXPECT_EQ(jpg_shown, "0");
    EXPECT_EQ(progress_at_statistics, input_bytes());
    EXPECT_EQ(window.progress_maximum(), input_bytes());

    // Start keeps its accelerator once the run is over.
    EXPECT_EQ(window.riper->text(), "&Start");
    EXPECT_TRUE(window.Label1->text().startsWith("Operating time:  "));
    EXPECT_TRUE(window.Label1->text().endsWith("  Seconds"));
    // The bar is already reset here, which is why the full position was taken while the dialog was
    // open.
    EXPECT_EQ(window.ProgressBar1->value(), 0);
    const std::vector<std::string> log = window.log_lines();
    // One line for the folder and one for each file with items. c.txt gave nothing and has no
    // line.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], in + "/");
    // The order in which a directory is listed is not fixed, so the file lines are searched for
    // and not compared by position.
    const std::vector<std::string> files(log.begin() + 1, log.end());
    EXPECT_TRUE(std::find(files.begin(), files.end(), "   a.bin - 1 resource ") != files.end());
    EXPECT_TRUE(std::find(files.begin(), files.end(), "   b.bin - 2 resource ") != files.end());
    EXPECT_EQ(state.found_of(media_type::gif), 3);
    // Numbering runs on across input files: with one GIF in one file and two in the other, the
    // last is 3.gif, not 2.gif.
    EXPECT_TRUE(std::filesystem::exists(out + "/gif/3.gif"));
    EXPECT_FALSE(window.run_going());

    // The finished run's folder is one press away.
    ASSERT_TRUE(window.open_out_button->isEnabled());
    window.open_out_button->click();
    ASSERT_EQ(shows.urls.size(), 1u);
    EXPECT_EQ(shows.urls[0], QUrl::fromLocalFile(QString::fromStdString(out)));
}

TEST_F(RunThroughWindow, DuringARunTheWindowStaysLiveAndChangesApplyToTheNextRun) {
    // Keeps the fixture's handler, since the picker and the statistics dialog both arrive through
    // on_modal. The new handler deals with the picker itself and passes other dialogs on.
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
                        // Three changes in the middle of the run: another tab, GIF switched off,
                        // and a new input chosen through the picker.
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
    // The pick did reach the shared state, although the run that was going still counted the three
    // files of its old input.
    EXPECT_EQ(state.in_path, QDir::currentPath().toStdString());
    EXPECT_FALSE(state.single_file);
}

TEST_F(RunThroughWindow, WithoutShowStatisticTheLogStaysEmptyAndStatisticsStillOpen) {
    // Old text shows that a run clears the log at its start, even when it adds no lines of its
    // own.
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
    // The typed name is relative, and the working folder is the temporary one, so a report
    // resolved against the working folder would turn up here.
    EXPECT_FALSE(QFile::exists(QStringLiteral("mine.txt")));
    QFile report(QString::fromStdString(out + "/mine.txt"));
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    EXPECT_EQ(report.readAll().count("\r\n"), 3);
}

TEST_F(RunThroughWindow, ExitDuringARunStoresTheSettingsAndEndsWithCodeZero) {
    bool stored_before_end = false;
    // Replaces the fixture's recorder to read the settings file at the very moment the end is
    // asked for. Reading it after the run could not tell whether storing came first.
    window.end_process = [&](int code) {
        exit_codes.push_back(code);
        stored_before_end =
            QSettings(QString::fromStdString(ini), QSettings::IniFormat).value("Format/status") ==
            "1";
    };
    // Serves two checks: no item gets written, which decides the folder of the second run, and the
    // stored switch must read 0 at the end.
    window.type_box(media_type::gif)->setChecked(false);
    window.file_othet->setChecked(true);
    // Asked first: Go on leaves the run going and the program with it.
    shows.on_ask = [](const QString&) { return false; };
    during_run([&] { window.Button1->click(); });
    window.riper->click();
    EXPECT_TRUE(exit_codes.empty());
    // All three files were counted, so the run went to its end after the refused Exit.
    EXPECT_EQ(state.total_files, 3);
    ASSERT_EQ(shows.asks.size(), 1u);
    EXPECT_EQ(shows.asks[0], "A run is going. Stop it and exit?");

    // Stop: the run ends as a stopped one, with its report, and then the program.
    shows.on_ask = [](const QString&) { return true; };
    during_run([&] { window.Button1->click(); });
    window.riper->click();
    // One code over both runs: the refused Exit added none, and the accepted one ended the program
    // once.
    EXPECT_EQ(exit_codes, std::vector<int>{0});
    EXPECT_TRUE(stored_before_end);
    EXPECT_EQ(shows.modal_runs, 1); // the statistics of the first run only
    // No GIF wanted, no item written: the second run went into the folder itself.
    QFile report(QString::fromStdString(out + "/report.txt"));
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    EXPECT_TRUE(report.readAll().endsWith(" items written\r\n"));
    QSettings stored(QString::fromStdString(ini), QSettings::IniFormat);
    EXPECT_EQ(stored.value("Path/in_path").toString().toStdString(), in);
    EXPECT_EQ(stored.value("Format/gif").toString(), "0");
}

TEST_F(RunThroughWindow, CloseBoxDuringARunAsksAndNeverLeavesARunWithoutTheWindow) {
    // The other tests never show the window; here it must be visible first, or isVisible() could
    // not tell a closed window from one that was never open.
    window.show();
    window.file_othet->setChecked(true);
    // Go on: the window stays and the run goes to its end.
    bool visible_after_answer = false;
    shows.on_ask = [](const QString&) { return false; };
    // Visibility is read directly after close() returns, still inside the run, because the final
    // state alone would not show a window that vanished too early.
    during_run([&] {
        window.close();
        visible_after_answer = window.isVisible();
    });
    window.riper->click();
    EXPECT_TRUE(visible_after_answer);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(state.total_files, 3);
    EXPECT_EQ(shows.modal_runs, 1);
    ASSERT_EQ(shows.asks.size(), 1u);
    EXPECT_EQ(shows.asks[0], "A run is going. Stop it and close the window?");

    // Stop: the window stays until the stopped run has written its report, then closes;
    // its statistics window is not waited for.
    shows.on_ask = [](const QString&) { return true; };
    during_run([&] {
        window.close();
        visible_after_answer = window.isVisible();
    });
    window.riper->click();
    EXPECT_TRUE(visible_after_answer);
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(window.Label1->text().startsWith("Stopped.  Operating time:  "))
        << window.Label1->text().toStdString();
    // The first run wrote its GIFs into the output folder, so the second has a folder of its own.
    // In the Exit test above nothing was written and no run-2 appears.
    QFile report(QString::fromStdString(out + "/run-2/report.txt"));
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    EXPECT_TRUE(report.readAll().endsWith(" items written\r\n"));
    EXPECT_TRUE(state.stopped);
    EXPECT_EQ(shows.modal_runs, 1);
    // The close box neither calls end_process nor stores settings; both belong to Exit.
    EXPECT_TRUE(exit_codes.empty());
    EXPECT_FALSE(
        QSettings(QString::fromStdString(ini), QSettings::IniFormat).contains("Format/status"));
}

// A 64 MiB file of zeros with a GIF at the start of every MiB, numbered by their seeds.
std::string write_large_input(const std::string& path) {
    // 64 << 20 is 67,108,864 bytes. Zeros between the GIFs leave them as the only items to find.
    bytes content(std::size_t{64} << 20, 0);
    // Seed i + 1 sits at i MiB: seed 1 at offset 0, seed 64 at 66,060,288. Items are numbered from
    // 1 in the order they are found, so n.gif must equal small_gif(n), which the stop test relies
    // on.
    for (std::uint32_t i = 0; i < 64; ++i)
        testing::put(content, std::size_t{i} << 20, small_gif(i + 1));
    testing::write_file(path, content);
    return path;
}

TEST_F(RunThroughWindow, OneLargeFileShowsItsProgressBlockByBlockWithRateAndTimeLeft) {
    state.in_path = write_large_input(tmp / "card.img");
    state.single_file = true;
    std::vector<int> values;
    QStringList statuses;
    int maximum_during = 0;
    // Samples the window and then posts itself again, giving a series over the whole run. It
    // captures local variables by reference and so must not go on past the run, hence the
    // run_going() check.
    std::function<void()> watch = [&] {
        values.push_back(window.ProgressBar1->value());
        maximum_during = window.ProgressBar1->maximum();
        statuses << window.Label1->text();
        if (window.run_going()) during_run(watch);
    };
    during_run(watch);
    window.riper->click();

    int rises = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        // Equal neighbours are allowed, as two samples may fall within the same step of the bar;
        // only a fall is wrong.
        EXPECT_GE(values[i], values[i - 1]) << i;
        if (values[i] > values[i - 1]) ++rises;
    }
    EXPECT_GE(rises, 10);
    // Full only once everything was read: the bar was short of it before the last block.
    ASSERT_FALSE(values.empty());
    EXPECT_LT(values[values.size() / 2], maximum_during);
    // The position is compared in bytes, as a 64-bit number, apart from the bar's own int value
    // sampled above.
    EXPECT_EQ(progress_at_statistics, std::int64_t{64} << 20);
    EXPECT_EQ(window.progress_maximum(), std::int64_t{64} << 20);
    // One matching sample is enough, because not every status has to carry a rate and a time left.
    const bool rate_shown = std::any_of(statuses.begin(), statuses.end(), [&](const QString& s) {
        return s.startsWith(QString::fromStdString(state.in_path)) && s.contains("/s, ") &&
               s.endsWith(" left");
    });
    EXPECT_TRUE(rate_shown) << statuses.join('\n').toStdString();
    EXPECT_EQ(gif_shown, "64");
}

TEST_F(RunThroughWindow, StopInTheMiddleKeepsWholeItemsAndMarksTheReportAndStatistics) {
    state.in_path = write_large_input(tmp / "card.img");
    state.single_file = true;
    window.graf_othet->setChecked(true);
    window.file_othet->setChecked(true);
    // Past 16 MiB the GIFs at the first offsets have been met while most of the file is still
    // ahead, so the stop falls between at least one item and all 64.
    during_run_once([&] { return window.progress_position() > (std::int64_t{16} << 20); },
                    [&] {
                        EXPECT_EQ(window.riper->text(), "&Stop");
                        // Start and Stop are the same button. This click happens inside the outer
                        // one below, which returns once the run has wound up.
                        window.riper->click();
                    });
    window.riper->click();

    EXPECT_TRUE(state.stopped);
    EXPECT_TRUE(stopped_shown);
    EXPECT_LT(progress_at_statistics, std::int64_t{64} << 20);
    EXPECT_EQ(window.riper->text(), "&Start");
    EXPECT_TRUE(window.Label1->text().startsWith("Stopped.  Operating time:  "));
    std::int64_t items = 0;
    for (const auto& f : std::filesystem::directory_iterator(out + "/gif")) {
        ++items;
        // The file name gives the seed: 7.gif must equal small_gif(7), the GIF at 6 MiB. This
        // shows both that the item is whole and that no number was skipped or swapped.
        const int n = std::stoi(f.path().stem().string());
        EXPECT_EQ(testing::read_file(f.path()), small_gif(static_cast<std::uint32_t>(n)))
            << f.path();
    }
    EXPECT_GE(items, 1);
    EXPECT_LT(items, 64);
    EXPECT_EQ(written_shown.toLongLong(), items);
    QFile report(QString::fromStdString(out + "/report.txt"));
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    // The folder, the statistics and the report must agree on one count of items.
    EXPECT_TRUE(report.readAll().endsWith(QByteArray::fromStdString(
        "Stopped before the end: " + std::to_string(items) + " items written\r\n")));
}

TEST_F(RunThroughWindow, AnOutputThatCannotBeWrittenIsToldOnce) {
    // Below a file: the run does not start, whoever runs it.
    testing::write_file(tmp / "file", ascii("a file where a folder should be"));
    // A regular file stands where a parent folder is needed, so creation fails even for a user
    // whom permissions would not hold back.
    state.out_path = tmp / "file/out";
    window.riper->click();
    ASSERT_EQ(shows.failures.size(), 1u);
    EXPECT_EQ(shows.failures[0].toStdString(),
              "Cannot make the output folder " + (tmp / "file/out") + ": Not a directory");
    EXPECT_EQ(shows.modal_runs, 0);

    // The folder takes files but no item can be made in it: one box, which goes on, the
    // rest in the log, and none of the questions of old.
    shows.failures.clear();
    state.out_path = out;
    std::filesystem::create_directories(out);
    // The output folder itself can be used, but the name of the GIF subfolder is taken by a file,
    // so each of the three items fails on its own.
    testing::write_file(out + "/gif", ascii("a file where the gif folder should be"));
    window.riper->click();
    // Three items fail and one question is asked: the answer to go on covers the rest of the run.
    ASSERT_EQ(shows.asks.size(), 1u);
    EXPECT_TRUE(shows.warnings[0]);
    EXPECT_TRUE(shows.asks[0].contains(QString::fromStdString(out + "/gif/")));
    EXPECT_TRUE(shows.asks[0].contains("Not a directory"));
    EXPECT_TRUE(shows.confirms.empty());
    EXPECT_TRUE(shows.failures.empty());
    EXPECT_EQ(written_shown, "0");
    EXPECT_EQ(failed_shown, "3");
    EXPECT_FALSE(stopped_shown);
    const std::vector<std::string> log = window.log_lines();
    // The statistic box is not ticked in this test, so write errors reach the log even without it.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) {
                                return l.starts_with("Error write file: ") &&
                                       l.ends_with(".gif: Not a directory");
                            }),
              3);

    // Stop in the box ends the run there.
    shows.on_ask = [](const QString&) { return true; };
    window.riper->click();
    // The answer of the first run is not carried over: the new run asks again, once, and now
    // stops.
    EXPECT_EQ(shows.asks.size(), 2u);
    EXPECT_TRUE(stopped_shown);
    // Stopping at the first failure leaves later items untried, so fewer than three are counted as
    // failed.
    EXPECT_LT(state.items_failed, 3);
}

TEST_F(RunThroughWindow, AFullOutputDiskIsToldOnce) {
    std::filesystem::create_directories(out);
    // The twelve inputs below carry 40 KiB of noise each, 480 KiB in all, against 256 KiB of
    // space: at most six items fit, and the disk fills in the middle of the run.
    const testing::small_tmpfs disk(out, "256k");
    // Mounting may not be permitted where the tests run; the test is then skipped with the reason
    // and does not fail.
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    for (std::uint32_t i = 0; i < 12; ++i)
        testing::write_file(in + "/g" + std::to_string(i) + ".bin",
                            cat({ascii("GIF89a"), inert_noise(40 * 1024, i), bytes{0x00, 0x3B}}));
    window.riper->click();
    ASSERT_EQ(shows.failures.size(), 1u);
    EXPECT_TRUE(shows.failures[0].startsWith("Output disk is full: "))
        << shows.failures[0].toStdString();
    // A full disk is told as a failure, not asked about, unlike an item that cannot be made. The
    // statistics still open afterwards.
    EXPECT_TRUE(shows.asks.empty());
    EXPECT_TRUE(shows.confirms.empty());
    EXPECT_EQ(shows.modal_runs, 1);
}

TEST_F(RunThroughWindow, ASecondRunGoesBesideTheFirstWhoseItemsStayAsTheyWere) {
    window.riper->click();
    const auto first = testing::tree_of(out);
    ASSERT_EQ(first.size(), 4u); // gif and its three items
    // The input changes between the runs, so a second run that wrote over the first one's items
    // would leave different contents behind.
    testing::write_file(in + "/a.bin", small_gif(40));
    window.riper->click();
    auto now = testing::tree_of(out);
    for (const auto& [path, content] : first)
        EXPECT_EQ(now[path], content) << path;
    // Numbering starts at 1 again in the new folder. Only the size is compared, since the listing
    // order decides which GIF becomes the first.
    EXPECT_EQ(testing::read_file(out + "/run-2/gif/1.gif").size(), small_gif(0).size());
    EXPECT_EQ(gif_shown, "3");
    // The chosen folder stays the choice; the button opens the last run's own.
    EXPECT_EQ(state.out_path, out);
    window.open_out_button->click();
    ASSERT_EQ(shows.urls.size(), 1u);
    EXPECT_EQ(shows.urls[0], QUrl::fromLocalFile(QString::fromStdString(out + "/run-2")));
}

TEST_F(RunThroughWindow, TheSizeFieldsLimitTheItemsAndAreStoredAtExit) {
    // The three GIFs are smaller than 49 bytes, so they count as passed over: neither written nor
    // failed, and no GIF folder is made for them.
    window.min_size_edit->setText(QStringLiteral("49"));
    window.riper->click();
    EXPECT_EQ(gif_shown, "0");
    EXPECT_EQ(written_shown, "0");
    EXPECT_EQ(passed_shown, "3");
    EXPECT_FALSE(std::filesystem::exists(out + "/gif"));

    // A word, a negative number and an unknown unit letter. Each is refused before the run starts,
    // so the number of statistics dialogs stays the same.
    for (const char* bad : {"ten", "-1", "5X"}) {
        window.max_size_edit->setText(QString::fromLatin1(bad));
        const int runs = shows.modal_runs;
        window.riper->click();
        EXPECT_EQ(shows.modal_runs, runs) << bad;
        // Stops the test if nothing was reported, because back() on an empty vector is undefined.
        ASSERT_FALSE(shows.failures.empty());
        EXPECT_TRUE(shows.failures.back().contains("not one")) << bad;
    }
    window.min_size_edit->setText(QStringLiteral("0"));
    // Typed in lower case and stored as 10M. The next window reads it back as 10 << 20, which is
    // 10,485,760 bytes.
    window.max_size_edit->setText(QStringLiteral("10m"));
    window.Exit1Click();
    const QSettings stored(QString::fromStdString(ini), QSettings::IniFormat);
    EXPECT_EQ(stored.value("Setup/min size").toString(), "0");
    EXPECT_EQ(stored.value("Setup/max size").toString(), "10M");
    scan_state next_state;
    ui::tmainform next(next_state, shows);
    next.settings_at = window.settings_at;
    // Loads the stored settings into the new window and its state, so settings_at has to be set
    // before this call.
    next.FormCreate();
    EXPECT_EQ(next.max_size_edit->text(), "10M");
    EXPECT_EQ(next_state.max_item, std::int64_t{10} << 20);
}

TEST_F(RunThroughWindow, FirstStartShowsHintsAndInitialStates) {
    // The window refers to this object, so assigning to it clears the fixture's paths in place.
    // Without that the labels would show folders and not the hints.
    state = scan_state{};
    window.FormCreate();
    EXPECT_EQ(window.file_in_namelabel->text(), "DoubleClick to select in directory/file.");
    EXPECT_EQ(window.file_out_namelabel->text(), "DoubleClick to select output directory.");
    for (std::size_t i = 0; i < media_type_count; ++i)
        EXPECT_TRUE(window.type_boxes[i]->isChecked());
    // The MPEG box is hidden, yet the loop above found it ticked like the others.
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
    // Stores the settings but, as end_process only records here, leaves the window usable for the
    // changes that follow.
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
    // The report's name is not kept between starts: the field is back at its default although
    // another name was typed before Exit.
    EXPECT_EQ(next.report->text(), "report.txt");
    EXPECT_FALSE(next.type_box(media_type::png)->isChecked());
    EXPECT_TRUE(next.type_box(media_type::bmp)->isChecked());
    // The hidden MPEG box is stored and restored like the visible ones.
    EXPECT_FALSE(next.type_box(media_type::mpeg)->isChecked());
}

TEST_F(RunThroughWindow, AStoreThatFailsIsShownAndTheProgramGoesOn) {
    // The settings file belongs inside config. With a plain file of that name in the way, the
    // folder cannot be made and storing has to fail.
    testing::write_file(tmp / "config", ascii("a file where the folder should be"));
    window.Exit1Click();
    // The end is asked for only after a successful store, so after a failed one the user keeps the
    // program and the unsaved settings.
    EXPECT_TRUE(exit_codes.empty());
    ASSERT_EQ(shows.failures.size(), 1u);
}

} // namespace
} // namespace quarrybin
