// One picture per window and page, saved into the build folder for a person to look at: in
// the fonts the windows prefer, and again ("-fallback") in a desktop's fallback sans serif.

#include "engine/scan_state.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/caption_fonts.h"
#include "tests/ui/fake_sysfs.h"
#include "tests/ui/scripted_presenter.h"
#include "ui/MessedgForm.h"
#include "ui/main_opendialog.h"
#include "ui/rip.h"

#include <QCheckBox>
#include <QDir>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>
#include <string>

namespace quarrybin {
namespace {

void save(QWidget& w, const std::string& name) {
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QDir().mkpath(QStringLiteral(QUARRYBIN_SCREENSHOT_DIR));
    const QString file =
        QStringLiteral(QUARRYBIN_SCREENSHOT_DIR "/%1.png").arg(QString::fromStdString(name));
    const QPixmap shot = w.grab();
    EXPECT_EQ(shot.size(), w.size());
    EXPECT_TRUE(shot.save(file)) << file.toStdString();
}

void save_every_window(const std::string& suffix) {
    scan_state state;
    state.in_path = "/home/user/Games/archive.dat";
    // Long enough to be elided in the middle.
    state.out_path = "/home/user/Pictures/recovered from the old memory card/2024/holidays/carved";
    state.single_file = true;
    testing::scripted_presenter shows;
    ui::tmainform window(state, shows);
    window.FormCreate();
    window.set_status("/home/user/Games/archive.dat");
    window.set_progress_max(100);
    window.step_progress(40);
    window.graf_othet->setChecked(true);
    window.append_log("/home/user/Games/");
    window.append_log("   archive.dat - 12 files");
    window.read_error("/home/user/Games/archive.dat", 1048576, 4096);
    const char* pages[] = {"main_window_main", "main_window_setup", "main_window_about"};
    for (int i = 0; i < 3; ++i) {
        window.PageControl1->setCurrentIndex(i);
        save(window, pages[i] + suffix);
    }

    ui::Tmain_opendialog_f picker(state, shows);
    save(picker, "input_picker" + suffix);
    // Again with disks of every bus, partitions and read-only ones, whatever this machine has.
    testing::temp_dir tmp;
    picker.list_devices(testing::fake_sysfs::machine(tmp.path() / "sys").root());
    save(picker, "input_picker_devices" + suffix);

    state.total_files = 42;
    for (std::size_t i = 0; i < media_type_count - 1; ++i)
        state.found[i] = static_cast<std::int64_t>(i * 3);
    ui::TMessedgForm_f stats(state);
    save(stats, "statistics_window" + suffix);
}

TEST(Screenshots, EveryWindowAndPage) {
    for (const testing::caption_font& font : testing::caption_fonts()) {
        SCOPED_TRACE(font.name);
        const testing::font_families_for_test in_font(font);
        save_every_window(font.name == "preferred" ? "" : "-" + font.name);
    }
}

} // namespace
} // namespace quarrybin
