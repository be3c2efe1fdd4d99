/*
 * Runs load_settings and store_settings against real INI files in temporary folders, with
 * fake_window in place of the main window. The tests pin down the rules between the two: a load
 * takes values only when Format/status reads 1, and a store that fails part way leaves no status
 * behind, so the next start ignores the half-written file. Further tests send paths and boxes
 * through a store and a load, feed in damaged files, and make the folder, the file or the disk
 * write fail. Most checks compare the scan_state, the box states and the failure messages.
 */
#include "settings/settings_store.h"
#include "tests/settings/fake_window.h"
#include "tests/support/temp_dir.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>

namespace quarrybin {
namespace {

using testing::fake_window;
using testing::stored_values;
using testing::temp_dir;
using testing::write_settings_text;

// Each test's own store, in a folder that does not exist yet, as on a first start.
class SettingsStore : public ::testing::Test {
protected:
    settings_location where() const { return ini_settings_at(QString::fromStdString(path)); }
    // Creates the folder first, because an ofstream does not create missing folders.
    void write(std::string_view text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        write_settings_text(path, text);
    }

    // Must stay above `path`, which is initialised from it in declaration order.
    temp_dir dir;
    const std::string path = dir / "Quarrybin/Quarrybin.ini";
    scan_state state;
    fake_window window;
};

// What the first Exit writes: every value as plain text, the paths empty.
std::map<std::string, std::string> first_exit_values() {
    std::map<std::string, std::string> values{
        {"Path/out_path", ""},   {"Path/in_path", ""},        {"Path/bool", "0"},
        {"Setup/inform", "0"},   {"Setup/save statist", "0"}, {"Setup/extended", "0"},
        {"Setup/min size", "0"}, {"Setup/max size", ""},      {"Format/status", "1"}};
    // The classic kinds' names are those of the files already stored; the extended profile's
    // own kinds are named by their rows.
    for (const char* key :
         {"jpg", "gif", "png", "bmp", "avi", "ani", "flc", "tga", "wav", "swf", "icon", "mpeg"})
        values[std::string("Format/") + key] = "1";
    // Taken from the table, so a new extended_only row is expected here without a change to this
    // function.
    for (const auto& kind : media_table)
        if (kind.extended_only) values["Format/" + std::string(kind.settings_key)] = "1";
    return values;
}

// The labels must show the hints although nothing was loaded. fake_window starts them with other
// texts, so this proves that the load set them. An empty `clicks` shows that no box was set, not
// even to the state it already had.
void expect_nothing_loaded(const scan_state& state, const fake_window& window) {
    EXPECT_EQ(state.out_path, "");
    EXPECT_EQ(state.in_path, "");
    EXPECT_FALSE(state.single_file);
    EXPECT_EQ(window.out_label, out_path_hint);
    EXPECT_EQ(window.in_label, in_path_hint);
    EXPECT_EQ(window.states(), fake_window::initial_states());
    EXPECT_TRUE(window.clicks.empty());
    EXPECT_FALSE(window.report_enabled);
}

TEST_F(SettingsStore, FirstStartCreatesTheFileEmptyAndShowsTheInitialState) {
    EXPECT_TRUE(load_settings(where(), state, window));
    // An assertion that ends the test, since file_size throws when there is no file.
    ASSERT_TRUE(std::filesystem::is_regular_file(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    expect_nothing_loaded(state, window);
    EXPECT_TRUE(window.failures.empty());
}

TEST_F(SettingsStore, ExitRightAfterTheFirstStartWritesExactlyOneTextPerSwitchAndPath) {
    ASSERT_TRUE(load_settings(where(), state, window));
    EXPECT_TRUE(store_settings(where(), state, window));
    // Compares whole maps, so a surplus key fails as well as a missing or wrong one.
    EXPECT_EQ(stored_values(path), first_exit_values());
    EXPECT_TRUE(window.failures.empty());
}

TEST_F(SettingsStore, ExitOverADamagedFileRewritesEveryValue) {
    // Damaged while the program ran, so the store is the first to read it. QSettings keeps a
    // "format error" from reading such a file; it must not pass for a failed write.
    write("[Format]\nstatus=1\ngif=a,b\n\x01\x02\xff=\n[Setup\n=\njunk\n");
    EXPECT_TRUE(store_settings(where(), state, window));
    EXPECT_TRUE(window.failures.empty());
    auto stored = stored_values(path);
    // Goes through the expected keys only, because the damaged lines may leave keys of their own
    // in the file.
    for (const auto& [key, text] : first_exit_values())
        EXPECT_EQ(stored[key], text) << key;
}

TEST_F(SettingsStore, NothingIsLoadedUnlessStatusReadsOne) {
    struct status_case {
        const char* line;
        bool loads;
    };
    // The value is compared as an integer, so 01 and +1 load just as 1 does, while 2 and -1 do
    // not, although both would be true as a switch. Status=1 is another key, because the case of
    // the name counts.
    static const status_case cases[] = {
        {"", false},           {"status=0\n", false}, {"status=2\n", false}, {"status=-1\n", false},
        {"status=x\n", false}, {"status=\n", false},  {"Status=1\n", false}, {"status=1\n", true},
        {"status=01\n", true}, {"status=+1\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh folder for each case, so nothing that QSettings still holds for one file can
        // reach the next case.
        temp_dir case_dir;
        const std::string case_path = case_dir / "q.ini";
        // Every stored value differs from what the window starts with.
        write_settings_text(case_path,
                            std::string("[Path]\nout_path=/out\nin_path=/in/file\nbool=1\n"
                                        "[Setup]\ninform=1\nsave%20statist=1\n"
                                        "[Format]\njpg=0\ngif=0\nmpeg=0\n") +
                                c.line);
        scan_state s;
        fake_window w;
        EXPECT_TRUE(load_settings(ini_settings_at(QString::fromStdString(case_path)), s, w));
        EXPECT_TRUE(w.failures.empty());
        // Even a refused status is no failure: the load has returned true and reported nothing,
        // and only the values are left out.
        if (!c.loads) {
            expect_nothing_loaded(s, w);
            continue;
        }
        EXPECT_EQ(s.out_path, "/out");
        EXPECT_EQ(s.in_path, "/in/file");
        EXPECT_TRUE(s.single_file);
        EXPECT_EQ(w.out_label, "/out");
        EXPECT_EQ(w.in_label, "/in/file");
        EXPECT_TRUE(w.boxes.at("graf_othet"));
        EXPECT_TRUE(w.boxes.at("file_othet"));
        EXPECT_FALSE(w.boxes.at("jpeg"));
        EXPECT_FALSE(w.boxes.at("gif"));
        // The file has no png line, so the box keeps its initial state.
        EXPECT_TRUE(w.boxes.at("png"));
        EXPECT_FALSE(w.boxes.at("MPEG"));
        EXPECT_TRUE(w.report_enabled);
    }
}

TEST_F(SettingsStore, StoredSwitchTextsSetTheBoxes) {
    struct switch_case {
        const char* section;
        const char* name;
        const char* text;
        const char* box;
        bool checked;
    };
    // Text that is no integer leaves the box as it started: x keeps gif checked but inform
    // unchecked. Stored names and box names differ, so flc sets the box flic and icon sets ICO.
    static const switch_case cases[] = {
        {"Format", "gif", "0", "gif", false},
        {"Format", "gif", "2", "gif", true},
        {"Format", "gif", "x", "gif", true},
        {"Format", "gif", "", "gif", true},
        {"Setup", "inform", "2", "graf_othet", true},
        {"Setup", "inform", "-1", "graf_othet", true},
        {"Setup", "inform", "x", "graf_othet", false},
        {"Setup", "extended", "1", "extended_box", true},
        {"Setup", "extended", "x", "extended_box", false},
        {"Format", "swf", "0", "SWF", false},
        {"Format", "icon", "0", "ICO", false},
        {"Format", "flc", "0", "flic", false},
        {"Format", "mpeg", "0", "MPEG", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.text);
        temp_dir case_dir;
        const std::string case_path = case_dir / "q.ini";
        // For a Format case the section header appears twice, and QSettings reads both parts as
        // one section. Status and the switch are therefore both found.
        write_settings_text(case_path, std::string("[Format]\nstatus=1\n[") + c.section + "]\n" +
                                           c.name + "=" + c.text + "\n");
        scan_state s;
        fake_window w;
        ASSERT_TRUE(load_settings(ini_settings_at(QString::fromStdString(case_path)), s, w));
        // Starts from the initial states and changes the one box of the case, so a text that
        // reaches a wrong box fails too.
        auto expected = fake_window::initial_states();
        for (std::size_t i = 0; i < settings_boxes.size(); ++i)
            if (settings_boxes[i] == c.box) expected[i] = c.checked;
        EXPECT_EQ(w.states(), expected);
    }
}

TEST_F(SettingsStore, StoredSaveStatistChecksItsBoxThroughItsClickHandler) {
    // As typed by hand; QSettings itself writes the blank as %20.
    write("[Format]\nstatus=1\n[Setup]\nsave statist=1\n");
    ASSERT_TRUE(load_settings(where(), state, window));
    EXPECT_TRUE(window.boxes.at("file_othet"));
    EXPECT_TRUE(window.report_enabled);
    // Boxes that keep their state are left alone: their handlers do not run.
    EXPECT_EQ(window.clicks, (std::map<std::string, int, std::less<>>{{"file_othet", 1}}));
}

TEST_F(SettingsStore, EmptyInPathShowsItsHintBesideTheStoredOutputFolder) {
    // An empty stored path counts as no path: the label gets the hint, not an empty text. Each
    // label is settled by itself, so the output folder still shows.
    write("[Format]\nstatus=1\n[Path]\nin_path=\nout_path=/home/u/carved\n");
    ASSERT_TRUE(load_settings(where(), state, window));
    EXPECT_EQ(window.in_label, in_path_hint);
    EXPECT_EQ(window.out_label, "/home/u/carved");
    EXPECT_EQ(state.in_path, "");
    EXPECT_EQ(state.out_path, "/home/u/carved");
}

TEST_F(SettingsStore, PathsSurviveAStoreAndALoadUnchanged) {
    // Each path holds something that an INI file could take for syntax: commas, quotes, comment
    // signs, backslashes, a leading @, percent escapes, outer blanks or a line break. An unescaped
    // a,b would come back as a list and stop the load.
    static const char* const paths[] = {
        "/home/u/My Pictures",
        " leading and trailing ",
        "/a,b/c, d,",
        "/say \"cheese\"/'single'",
        "/k=v;x#y/;start/#start",
        "C:\\Program Files\\Quarrybin\\",
        "/home/jürgen/Bilder/日本/Фото",
        "@ByteArray(x)",
        "@@at",
        "@Variant(x",
        "/tab\there/new\nline",
        "[Path]",
        "%20percent%",
    };
    for (const char* p : paths) {
        SCOPED_TRACE(p);
        temp_dir case_dir;
        const auto at = ini_settings_at(QString::fromStdString(case_dir / "q.ini"));
        scan_state before;
        before.out_path = p;
        before.in_path = std::string(p) + "/in";
        before.single_file = true;
        fake_window w;
        ASSERT_TRUE(store_settings(at, before, w));

        // New objects, so whatever they hold after the load can only have come from the file.
        scan_state after;
        fake_window shown;
        ASSERT_TRUE(load_settings(at, after, shown));
        EXPECT_EQ(after.out_path, before.out_path);
        EXPECT_EQ(after.in_path, before.in_path);
        EXPECT_TRUE(after.single_file);
        EXPECT_EQ(shown.out_label, before.out_path);
        EXPECT_TRUE(shown.failures.empty());
    }
}

TEST_F(SettingsStore, BoxStatesSurviveAStoreAndALoad) {
    // Every other box flipped from its initial state, the hidden MPEG box among them.
    for (std::size_t i = 0; i < settings_boxes.size(); i += 2)
        window.boxes[std::string(settings_boxes[i])] ^= true;
    // The loop may have flipped these two already, depending on their index, so both get a fixed
    // value. A checked file_othet differs from the initial state, so the load has to click it
    // once, and that click turns report_enabled on in `shown`.
    window.boxes["MPEG"] = false;
    window.boxes["file_othet"] = true;
    ASSERT_TRUE(store_settings(where(), state, window));

    fake_window shown;
    ASSERT_TRUE(load_settings(where(), state, shown));
    EXPECT_EQ(shown.states(), window.states());
    EXPECT_TRUE(shown.report_enabled);
}

TEST_F(SettingsStore, AValueOfAnotherTypeStopsTheLoadThere) {
    // A hand-edited list: the comma is not quoted, so the value is no single text.
    write("[Format]\nstatus=1\njpg=0\ngif=a,b\npng=0\n"
          "[Path]\nout_path=/out\nin_path=/in\n[Setup]\ninform=1\n");
    EXPECT_FALSE(load_settings(where(), state, window));
    EXPECT_EQ(window.failures, std::vector<std::string>{"Invalid data type for 'gif'"});
    // Format comes first in the file, yet the output path and the inform switch are in force when
    // gif fails. The load follows its own order, with these ahead of the kinds, and it does not
    // undo what it has already set.
    EXPECT_EQ(state.out_path, "/out");
    EXPECT_TRUE(window.boxes.at("graf_othet"));
    EXPECT_FALSE(window.boxes.at("jpeg"));
    EXPECT_TRUE(window.boxes.at("gif"));
    EXPECT_TRUE(window.boxes.at("png")); // after the failure: not loaded
}

TEST_F(SettingsStore, AFailedPathReadStillLeavesTheLabelsShowingThePathsInForce) {
    write("[Format]\nstatus=1\n[Path]\nout_path=/out\nin_path=/media/a,b\nbool=1\n");
    EXPECT_FALSE(load_settings(where(), state, window));
    EXPECT_EQ(window.failures, std::vector<std::string>{"Invalid data type for 'in_path'"});
    EXPECT_EQ(state.out_path, "/out");
    EXPECT_EQ(window.out_label, "/out");
    EXPECT_EQ(state.in_path, "");
    EXPECT_EQ(window.in_label, in_path_hint);
    // The stored bool is 1 but is read after in_path, so the failure leaves single_file false.
    EXPECT_FALSE(state.single_file);
    EXPECT_EQ(window.states(), fake_window::initial_states());
}

TEST_F(SettingsStore, AStatusOfAnotherTypeLoadsNothing) {
    write("[Format]\nstatus=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x1)\n[Path]\nout_path=/out\n");
    // Unlike a status that is merely not 1, one of the wrong type makes the load return false with
    // a message. It still stops before any path or box is touched.
    EXPECT_FALSE(load_settings(where(), state, window));
    EXPECT_EQ(window.failures, std::vector<std::string>{"Invalid data type for 'status'"});
    expect_nothing_loaded(state, window);
}

TEST_F(SettingsStore, UnreadableOrDamagedFilesGiveTheInitialState) {
    std::string junk;
    // 151 is odd, so each run of 256 steps gives every byte value once, starting 7, 158, 53. The
    // 4096 bytes hold each value 16 times, zero bytes and line breaks included.
    for (int i = 0; i < 4096; ++i)
        junk += static_cast<char>((i * 151 + 7) % 256);
    // The length of 12 is given because the text starts with zero bytes, and a plain C string
    // would end at the first. The fifth text has a valid status line but no section, so it is not
    // Format/status.
    static const std::string texts[] = {
        junk,
        std::string("\0\0\0status=1\0", 12),
        "[Format]\n=1\nstatus\n",
        "[Format]]\nstatus=1\n",
        "status=1\n",
        std::string(200000, '['),
    };
    for (const auto& text : texts) {
        temp_dir case_dir;
        const std::string case_path = case_dir / "q.ini";
        write_settings_text(case_path, text);
        scan_state s;
        fake_window w;
        EXPECT_TRUE(load_settings(ini_settings_at(QString::fromStdString(case_path)), s, w));
        expect_nothing_loaded(s, w);
    }
    // A store that cannot be read at all.
    std::filesystem::create_directories(path);
    // With a folder in the file's place the load still returns true, so the program can start with
    // its initial state.
    EXPECT_TRUE(load_settings(where(), state, window));
    expect_nothing_loaded(state, window);
    EXPECT_TRUE(window.failures.empty());
}

TEST_F(SettingsStore, AFolderThatCannotBeCreatedFailsToCreateTheFirstSection) {
    // The configuration folder's place is taken by a plain file.
    write_settings_text(dir / "Quarrybin", "not a folder");
    // The message names the section Path, not a value: the store gives up before it tries to set
    // out_path.
    EXPECT_FALSE(store_settings(where(), state, window));
    EXPECT_EQ(window.failures, std::vector<std::string>{"Failed to create key Path"});
    EXPECT_FALSE(testing::exists(path));
}

TEST_F(SettingsStore, AFileThatCannotBeWrittenFailsToSetTheFirstValue) {
    std::filesystem::create_directories(path); // a folder where the file should be
    // Here the parent folder exists, so creating the section passes and the first value is the one
    // that fails. This is what separates the message from that of a missing folder.
    EXPECT_FALSE(store_settings(where(), state, window));
    EXPECT_EQ(window.failures, std::vector<std::string>{"Failed to set data for 'out_path'"});
}

TEST_F(SettingsStore, AFailureHalfWayKeepsWhatWasWrittenAndStatusStaysUnwritten) {
    const std::string saved = dir / "saved.ini";
    // Right before "save statist" is written, the file turns into something that cannot be
    // written; the values before it are already on disk.
    window.on_read = [&](std::string_view box) {
        // The hook runs for each box the store reads but acts on this one alone. Once saved.ini
        // exists it does nothing, so a second read cannot move the folder that now stands at
        // `path`.
        if (box != save_report_box || testing::exists(saved)) return;
        // The rename frees the name and keeps the values written so far for the later check. The
        // folder then put there makes the next write fail.
        std::filesystem::rename(path, saved);
        std::filesystem::create_directory(path);
    };
    state.out_path = "/out";
    window.boxes["graf_othet"] = true;
    EXPECT_FALSE(store_settings(where(), state, window));
    EXPECT_EQ(window.failures, std::vector<std::string>{"Failed to set data for 'save statist'"});
    // Exactly the four values that come before "save statist". They are on disk already because
    // the store writes as it goes, and status is missing because it comes later.
    EXPECT_EQ(stored_values(saved), (std::map<std::string, std::string>{{"Path/out_path", "/out"},
                                                                        {"Path/in_path", ""},
                                                                        {"Path/bool", "0"},
                                                                        {"Setup/inform", "1"}}));

    // Put back as it was left: no status, so the next start loads nothing of it.
    std::filesystem::remove(path);
    // The folder had to be removed first, since a file cannot be renamed over a folder.
    std::filesystem::rename(saved, path);
    scan_state next;
    fake_window shown;
    // Returns true, because a missing status is the same as on a first start and not an error.
    EXPECT_TRUE(load_settings(where(), next, shown));
    expect_nothing_loaded(next, shown);

    // Exit pressed again, now that the file can be written.
    window.on_read = nullptr;
    window.failures.clear();
    // The hook had to be cleared before this call: saved.ini has been moved back, so its guard
    // would no longer hold it off and the store would fail again.
    EXPECT_TRUE(store_settings(where(), state, window));
    EXPECT_EQ(stored_values(path).size(), first_exit_values().size());
    EXPECT_EQ(stored_values(path)["Format/status"], "1");
}

// Makes writes past `bytes` fail for as long as it lives, for root as for anyone.
// (Only a write that cannot put down a single byte is reported by Qt; a short one passes.)
class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes) {
        // Ignored before the limit is set, because SIGXFSZ ends the process by default. With the
        // signal ignored, a write past the limit returns an error that the store can report.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limited = old_;
        // Lowers the soft limit only. The hard limit stays, so the destructor may raise the soft
        // one again without special rights.
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    // Undoes the steps in reverse: the limit goes back first, so at no time is it in force with
    // the old handler.
    ~file_size_limit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    // A copy would restore the limit and the handler a second time, perhaps while another limit is
    // meant to hold.
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;

private:
    rlimit old_{};
    void (*old_handler_)(int) = SIG_DFL;
};

TEST_F(SettingsStore, AWriteThatFailsOnDiskIsNotLeftPendingInMemory) {
    state.out_path = "/old";
    ASSERT_TRUE(store_settings(where(), state, window));
    const auto before = stored_values(path);

    state.out_path = "/new";
    {
        // Zero bytes, so that not even a short write gets through. The braces end the limit before
        // the file is read back and loaded.
        const file_size_limit limit(0);
        EXPECT_FALSE(store_settings(where(), state, window));
    }
    EXPECT_EQ(window.failures, std::vector<std::string>{"Failed to set data for 'out_path'"});
    // The failed store must leave the old file whole, not empty or cut short.
    EXPECT_EQ(stored_values(path), before);

    // Read in the same process, where QSettings shares what it holds of each file.
    scan_state next;
    fake_window shown;
    ASSERT_TRUE(load_settings(where(), next, shown));
    // A value of /new here would mean that QSettings had kept the failed write in memory and
    // handed it to the next reader.
    EXPECT_EQ(next.out_path, "/old");
}

} // namespace
} // namespace quarrybin
