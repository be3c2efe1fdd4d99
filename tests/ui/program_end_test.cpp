// How the real program ends, watched from outside its process: Exit stores and ends at once
// with code 0, the close box ends with code 0 without storing; in the middle of a run both
// ask, and Stop ends the run as a stopped one before the program ends.

#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <filesystem>
#include <gtest/gtest.h>

namespace quarrybin {
namespace {

using testing::ascii;
using testing::bytes;
using testing::cat;
using testing::inert_noise;
using testing::small_gif;

struct ended {
    int code = -1;
    bool normal = false;
    QString out;
};

class ProgramEnd : public ::testing::Test {
protected:
    ProgramEnd() {
        std::filesystem::create_directories(work);
        std::filesystem::create_directories(in);
        // Several blocks per file, so that the run pumps between items.
        for (int i = 0; i < 4; ++i)
            testing::write_file(
                in + "/f" + std::to_string(i) + ".bin",
                cat({small_gif(10 + i), inert_noise(200000, 20 + i), small_gif(30 + i)}));
    }

    ended run(const char* mode) {
        QProcess p;
        p.setWorkingDirectory(QString::fromStdString(work));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(QUARRYBIN_PROGRAM_PROBE),
                {QString::fromLatin1(mode), QString::fromStdString(ini), QString::fromStdString(in),
                 QString::fromStdString(out)});
        EXPECT_TRUE(p.waitForFinished(60000)) << mode;
        return {p.exitCode(), p.exitStatus() == QProcess::NormalExit,
                QString::fromUtf8(p.readAllStandardOutput())};
    }

    bool stored() const {
        return QSettings(QString::fromStdString(ini), QSettings::IniFormat)
                   .value("Format/status")
                   .toString() == "1";
    }

    testing::temp_dir tmp;
    const std::string work = tmp / "work";
    const std::string in = tmp / "in";
    const std::string out = tmp / "out";
    const std::string ini = tmp / "config/Quarrybin.ini";
};

TEST_F(ProgramEnd, ExitStoresTheSettingsAndEndsAtOnceWithCodeZero) {
    const ended e = run("exit");
    EXPECT_TRUE(e.normal);
    EXPECT_EQ(e.code, 0);
    EXPECT_TRUE(stored());
    EXPECT_FALSE(e.out.contains("loop ended"));
}

TEST_F(ProgramEnd, TheCloseBoxEndsWithCodeZeroWithoutStoring) {
    const ended e = run("close");
    EXPECT_TRUE(e.normal);
    EXPECT_EQ(e.code, 0);
    EXPECT_FALSE(stored());
    EXPECT_TRUE(e.out.contains("loop ended"));
}

TEST_F(ProgramEnd, TheWindowShowsTheProgramsIcon) {
    const ended e = run("icon");
    EXPECT_EQ(e.code, 0);
    EXPECT_TRUE(e.out.contains("application icon 32x32; window shows it: yes; window shown: yes"))
        << e.out.toStdString();
}

// The report (of a run without "Show statistic": no file lines) marks the run as stopped.
bool stopped_report(const std::string& path) {
    QFile report(QString::fromStdString(path));
    if (!report.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = report.readAll();
    return text.startsWith("Stopped before the end: ") && text.endsWith(" items written\r\n");
}

TEST_F(ProgramEnd, ExitDuringARunStopsItWithItsReportAndLeavesEveryItemWhole) {
    const ended e = run("exit-during-run");
    EXPECT_TRUE(e.normal);
    EXPECT_EQ(e.code, 0);
    EXPECT_TRUE(stored());
    EXPECT_TRUE(e.out.contains("asked: A run is going. Stop it and exit?")) << e.out.toStdString();
    EXPECT_FALSE(e.out.contains("run ended"));
    // The run was stopped: its report says so, and the items written so far are complete.
    EXPECT_TRUE(stopped_report(out + "/report.txt"));
    int items = 0;
    for (const auto& f : std::filesystem::directory_iterator(out + "/gif")) {
        ++items;
        EXPECT_EQ(f.file_size(), small_gif(0).size()) << f.path();
    }
    EXPECT_GE(items, 1);
    EXPECT_LT(items, 8);
}

TEST_F(ProgramEnd, TheCloseBoxDuringARunStopsItThenEnds) {
    const ended e = run("close-during-run");
    EXPECT_TRUE(e.normal);
    EXPECT_EQ(e.code, 0);
    EXPECT_TRUE(e.out.contains("asked: A run is going. Stop it and close the window?"))
        << e.out.toStdString();
    EXPECT_TRUE(e.out.contains("run ended: Stopped.  Operating time:  ")) << e.out.toStdString();
    EXPECT_TRUE(e.out.contains("loop ended"));
    EXPECT_TRUE(stopped_report(out + "/report.txt"));
    int items = 0;
    for (const auto& f : std::filesystem::directory_iterator(out + "/gif")) {
        ++items;
        EXPECT_EQ(f.file_size(), small_gif(0).size()) << f.path();
    }
    EXPECT_LT(items, 8);
    EXPECT_FALSE(stored());
}

} // namespace
} // namespace quarrybin
