#include "input/run_driver.h"

#include "engine/scan_pool.h"
#include "platform/file_copy.h"
#include "platform/thread_start.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quarrybin {
namespace {

std::string join_entry(const std::string& folder, const std::string& name) {
    std::string out;
    out.reserve(folder.size() + 1 + name.size());
    out = folder;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

} // namespace

entry_kind classify(const search_entry& entry) {
    // Decided bit by bit: read-only, hidden, system and archive bits never keep a file
    // from being scanned or a folder from being entered.
    if (entry.attributes & attr::reparse_point) return entry_kind::passed_over;
    if (entry.attributes & attr::directory) {
        if (entry.name == "." || entry.name == "..") return entry_kind::passed_over;
        return entry_kind::folder;
    }
    if (entry.attributes & (attr::volume_label | attr::device)) return entry_kind::passed_over;
    return entry_kind::file;
}

bool is_icon_candidate(std::string_view path) {
    static constexpr std::array<std::string_view, 8> extensions{".dll", ".exe", ".bpl", ".dpl",
                                                                ".DLL", ".EXE", ".BPL", ".DPL"};
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view ext = path.substr(dot);
    if (ext.find('/') != std::string_view::npos) return false;
    for (const auto e : extensions)
        if (ext == e) return true;
    return false;
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
    if (elapsed.count() < 0) elapsed = std::chrono::nanoseconds{0};
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    const auto minutes = (secs / 60) % 60; // whole hours are dropped
    const auto seconds = secs % 60;
    std::string out = std::to_string(minutes) + ':';
    if (seconds < 10) out += '0';
    out += std::to_string(seconds);
    return out;
}

std::string operating_time_text(std::chrono::nanoseconds elapsed) {
    return "Operating time:  " + format_elapsed(elapsed) + "  Seconds";
}

std::int64_t input_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return st.st_size;
    if (!S_ISBLK(st.st_mode)) return 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return 0;
    std::uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) bytes = 0;
    ::close(fd);
    return static_cast<std::int64_t>(bytes);
}

std::string run_output_folder(const scan_state& state) {
    std::string out = state.out_path;
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out + state.run_folder;
}

std::string report_path(const scan_state& state, const std::string& name) {
    if (name.empty() || name.front() == '/') return name;
    const std::string folder = run_output_folder(state);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return join_path(folder + '/', name);
}

report_result write_report(const std::string& name, const std::vector<std::string>& lines) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return report_result::cannot_create;
    constexpr std::size_t chunk = std::size_t{1} << 16;
    std::string buffer;
    buffer.reserve(chunk);
    bool ok = true;
    for (const auto& line : lines) {
        buffer += line;
        buffer += "\r\n";
        if (buffer.size() >= chunk) {
            ok = ok && write_all(fd, buffer.data(), buffer.size());
            buffer.clear();
        }
    }
    ok = ok && write_all(fd, buffer.data(), buffer.size());
    if (::close(fd) != 0) ok = false;
    return ok ? report_result::saved : report_result::cannot_write;
}

// Tells whether the folder being listed is the output root: spelled as out_path, or the
// same folder under another spelling (same device and inode), or one of the folders the run
// writes its items into (an input inside the output tree), so that the run's own items are
// never scanned again. out_path is read afresh for every entry, since the window may
// change it while the run yields.
// The identities of the output root and its item folders, looked up again only when the
// root changes or the engine has made a folder since: every folder of a walk asks.
class run_driver::output_ids {
public:
    explicit output_ids(carver& engine) : engine_(engine) {}

    bool holds(const file_identity& id) {
        const scan_state& state = engine_.state();
        if (!valid_ || state.out_path != seen_ || engine_.output_folders_made() != made_) refresh();
        return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
    }

private:
    void refresh() {
        seen_ = engine_.state().out_path;
        made_ = engine_.output_folders_made();
        valid_ = true;
        ids_.clear();
        file_identity out;
        if (identity_of(seen_, out)) ids_.push_back(out);
        if (seen_.empty()) return;
        const std::string run = join_path(seen_, engine_.state().run_folder);
        for (const auto& kind : media_table)
            for (const std::string& root : {seen_, run})
                if (!kind.subfolder.empty() && identity_of(join_path(root, kind.subfolder), out))
                    ids_.push_back(out);
    }

    carver& engine_;
    bool valid_ = false;
    std::string seen_;
    std::uint64_t made_ = 0;
    std::vector<file_identity> ids_;
};

class run_driver::output_guard {
public:
    output_guard(const scan_state& state, output_ids& ids, std::string folder,
                 const file_identity& id)
        : state_(state), ids_(ids), folder_(std::move(folder)), id_(id) {}

    bool skip() { return folder_ == state_.out_path || ids_.holds(id_); }

private:
    const scan_state& state_;
    output_ids& ids_;
    std::string folder_;
    file_identity id_;
};

run_driver::run_driver(carver& engine, icon_slot& icon, icon_hook show_icon)
    : engine_(engine), icon_(icon), show_icon_(std::move(show_icon)),
      clock_([] { return std::chrono::steady_clock::now(); }) {}

run_outcome run_driver::riperClick(const std::array<bool, media_type_count>& wanted) {
    // The state holds one run; a Start pressed while the run yields is ignored.
    if (running_) return run_outcome::busy;
    scan_state& state = engine_.state();
    run_view& view = engine_.view();

    // Refused before anything is read or written: an empty output root would put items
    // into the file-system root, and an empty folder input would walk from "/".
    std::string refusal = carver::refusal(state);
    if (refusal.empty() && !state.single_file && state.in_path.empty())
        refusal = std::string(error_no_input);
    // Said once, before anything is read, rather than once for every item that cannot be
    // written.
    if (refusal.empty()) refusal = output_refusal(state.out_path);
    if (!refusal.empty()) {
        view.show_failure(refusal);
        return run_outcome::refused;
    }

    running_ = true;
    struct clear_flag {
        bool& flag;
        ~clear_flag() { flag = false; }
    } clear_running{running_};
    // The run has as many workers as its share of the descriptors keeps busy; the number
    // asked for is the engine's again after it.
    struct restore_jobs {
        carver& engine;
        int asked;
        ~restore_jobs() { engine.set_jobs(asked); }
    } restore{engine_, engine_.jobs()};
    engine_.set_jobs(engine_.fit_descriptors().jobs);

    const auto start = clock_();
    view.clear_log();
    view.set_status("");
    view.set_start_caption("Stop");
    init_prog(state);
    // The items of an earlier run are left as they are: this one gets a folder of its own.
    state.run_folder =
        !replace_ && holds_items(state.out_path) ? new_run_folder(state.out_path) : std::string();
    state.wanted = wanted;
    // The classic rules know none of the extended profile's own kinds.
    state.extended = engine_.profile() == recognition_profile::extended;
    for (const auto& kind : media_table)
        if (kind.extended_only && !state.extended) state.wants(kind.type) = false;

    // A new input chosen while the run yields counts from the next run on.
    const std::string input = state.in_path;
    const bool single = state.single_file;

    // A single file or device is measured itself; a folder by the pre-pass.
    state.total_bytes = 0;
    if (single)
        state.total_bytes = input_size(input);
    else if (size_pre_pass_)
        count_size(input);
    view.set_progress_max(state.total_bytes);

    if (single) {
        engine_.ripper_proc(input);
        ++state.total_files;
    } else {
        Dorecurse(input);
    }

    // A stop asked for, not a full output disk, which has said so already.
    state.stopped = engine_.stop_requested() && !state.output_full;
    if (state.stopped)
        view.append_log("Stopped before the end: " + std::to_string(state.items_written) +
                        " items written");
    if (state.stopped || state.output_full) view.run_stopped();

    run_outcome outcome = run_outcome::finished;
    if (view.save_report()) {
        const std::string name = report_path(state, view.report_name());
        // A report that cannot be saved is told, and the run still ends as every run does.
        switch (write_report(name, view.log_lines())) {
        case report_result::saved:
            break;
        case report_result::cannot_create:
            view.show_failure(std::string(error_create_report) + name);
            outcome = run_outcome::report_failed;
            break;
        case report_result::cannot_write:
            view.show_failure(std::string(error_write_report) + name);
            outcome = run_outcome::report_failed;
            break;
        }
    }

    last_elapsed_ = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_() - start);
    view.set_status(operating_time_text(last_elapsed_));
    icon_.clear();
    view.show_statistics(state);
    view.reset_progress();
    view.set_start_caption("Start");
    return outcome;
}

const descriptor_budget& run_driver::descriptors() {
    if (engine_.descriptors().limit == 0) engine_.fit_descriptors();
    return engine_.descriptors();
}

std::int64_t run_driver::count_size(const std::string& path) {
    count_folder(path, true);
    return engine_.state().total_bytes;
}

// One open folder of a walk: the walks go down by descriptor on a stack of these, so that
// neither the depth of a tree nor the length of its paths is limited by the system's.
struct run_driver::walk_level {
    walk_level(const scan_state& state, output_ids& ids, int parent, std::string folder,
               const std::string& name, bool top, search_detail detail)
        : search(std::make_shared<folder_search>(parent, name, top, detail)),
          path(std::move(folder)) {
        if (search->ok()) guard.emplace(state, ids, path, search->identity());
    }

    std::shared_ptr<folder_search> search; // shared with the files of it not yet carved
    std::string path;
    std::optional<output_guard> guard; // made only for a folder that is listed
    bool first = true;
};

namespace {

// The sizes of a group of files of one folder, looked up on a worker: with several jobs the
// pre-pass lists and yields on the calling thread and leaves the lookups to the workers.
struct size_task final : pool_task {
    std::shared_ptr<folder_search> folder; // kept open until the lookups are done
    std::vector<std::string> names;
    std::int64_t total = 0;

    void run(int) override {
        for (const auto& name : names) {
            struct stat st {};
            // Gone or no longer a regular file: it adds nothing, as in a listing that looks.
            if (::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode))
                total += static_cast<std::int64_t>(st.st_size);
        }
    }
};

} // namespace

void run_driver::count_folder(const std::string& path, bool top) {
    const int jobs = engine_.jobs();
    std::optional<scan_pool> pool;
    if (jobs > 1) pool.emplace(jobs);
    // Few enough waiting that the folders they keep open stay few, and within the walk's
    // share of the descriptors.
    const std::size_t most_waiting =
        std::clamp<std::size_t>(descriptors().folders / 2, 1, static_cast<std::size_t>(jobs) * 4);
    std::deque<std::unique_ptr<size_task>> tasks;
    std::unique_ptr<size_task> open_task;
    const auto take_first = [&] {
        pool->wait(*tasks.front());
        engine_.state().total_bytes += tasks.front()->total;
        tasks.pop_front();
    };
    const auto hand_over = [&] {
        if (!open_task) return;
        pool->submit(*open_task);
        tasks.push_back(std::move(open_task));
        if (tasks.size() > most_waiting) take_first();
    };
    // Only the input itself may be reached through a symbolic link.
    output_ids ids(engine_);
    std::vector<std::unique_ptr<walk_level>> stack;
    const auto enter = [&](int parent, std::string folder, const std::string& name, bool is_top) {
        auto level = std::make_unique<walk_level>(
            engine_.state(), ids, parent, std::move(folder), name, is_top,
            pool ? search_detail::kind : search_detail::kind_and_size);
        if (level->search->ok()) stack.push_back(std::move(level));
    };
    enter(AT_FDCWD, path, path, top);
    search_entry entry;
    while (!stack.empty() && !engine_.stop_requested()) {
        walk_level& level = *stack.back();
        if (!level.search->next(entry)) {
            hand_over();
            stack.pop_back();
            continue;
        }
        if (!level.first) engine_.view().pump_events();
        level.first = false;
        if (level.guard->skip()) continue;
        // The same rule as the walk's, so that the progress bar ends full.
        switch (classify(entry)) {
        case entry_kind::file:
            if (!pool) {
                engine_.state().total_bytes += entry.size;
                break;
            }
            if (open_task && open_task->folder != level.search) hand_over();
            if (!open_task) {
                open_task = std::make_unique<size_task>();
                open_task->folder = level.search;
            }
            open_task->names.push_back(entry.name);
            if (open_task->names.size() == 256) hand_over();
            break;
        case entry_kind::folder:
            hand_over();
            enter(level.search->fd(), join_entry(level.path, entry.name), entry.name, false);
            break;
        case entry_kind::passed_over:
            break;
        }
    }
    hand_over();
    while (!tasks.empty())
        take_first();
}

// What both walks below do for each file they hand to the scanner, and what they ask of the
// stop flag.
class run_driver::folder_list : public carve_list {
public:
    explicit folder_list(run_driver& driver) : driver_(driver), ids_(driver.engine_) {}

    void before_carve(const source_name& file) override {
        tell_refused(carved_++);
        driver_.before_carve(file);
    }
    void after_carve(const source_name&) override { ++driver_.engine_.state().total_files; }
    bool ends_at_stop() const override { return true; }
    // After the last file is carved: the folders refused behind it, unless the walk was
    // stopped before it got there.
    void finish() {
        if (!driver_.engine_.stop_requested()) tell_refused(given_);
    }

protected:
    // A folder that could not be opened for want of descriptors: told in its place in the
    // walk, just before the file after it is carved, however far ahead the walk has gone.
    void refuse(std::string path) { refused_.push_back({given_, std::move(path)}); }

    run_driver& driver_;
    output_ids ids_;
    std::size_t given_ = 0; // files handed to the scanner so far

private:
    void tell_refused(std::size_t before) {
        while (!refused_.empty() && refused_.front().first <= before) {
            driver_.engine_.view().show_error(error_open_folder, refused_.front().second);
            refused_.pop_front();
        }
    }

    std::size_t carved_ = 0;
    std::deque<std::pair<std::size_t, std::string>> refused_; // by the files given before
};

// The walk as the list of files it hands to the scanner, produced as the scanner asks for
// them: in order, one after another, or some files ahead when workers read ahead.
class run_driver::tree_walk : public folder_list {
public:
    tree_walk(run_driver& driver, const std::string& path) : folder_list(driver) {
        enter(AT_FDCWD, path, path, true);
    }

    bool next(source_name& file) override {
        search_entry entry;
        while (!stack_.empty() && !driver_.engine_.stop_requested()) {
            walk_level& level = *stack_.back();
            if (!level.search->next(entry)) {
                stack_.pop_back();
                continue;
            }
            if (level.guard->skip()) continue;
            switch (classify(entry)) {
            case entry_kind::folder:
                enter(level.search->fd(), join_entry(level.path, entry.name), entry.name, false);
                break;
            case entry_kind::file:
                file.path = join_entry(level.path, entry.name);
                file.dir = level.search->fd();
                file.name = entry.name;
                file.keep = level.search;
                ++given_;
                return true;
            case entry_kind::passed_over:
                break;
            }
        }
        return false;
    }

private:
    void enter(int parent, std::string folder, const std::string& name, bool top) {
        // A folder that cannot be listed is passed over without a message; one that could not
        // be opened for want of descriptors is told.
        auto level = std::make_unique<walk_level>(driver_.engine_.state(), ids_, parent, folder,
                                                  name, top, search_detail::kind);
        if (level->search->ok())
            stack_.push_back(std::move(level));
        else if (out_of_descriptors(level->search->error()))
            refuse(std::move(folder));
    }

    std::vector<std::unique_ptr<walk_level>> stack_;
};

// The same walk with the listing done ahead on a thread of its own, for runs whose workers
// leave the calling thread only the commits: listing a folder costs about as much as
// committing the files in it. The lister opens and lists every folder in the walk's order;
// whether an entry is passed by, because it lies in the output, is still decided here,
// entry by entry, as the walk above decides it.
class run_driver::listed_walk : public folder_list {
public:
    listed_walk(run_driver& driver, const std::string& path)
        : folder_list(driver), folder_share_(driver.descriptors().folders),
          lister_(start_thread([this, path] { list(path); })) {}
    ~listed_walk() override {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        room_.notify_one();
        lister_.join();
    }
    listed_walk(const listed_walk&) = delete;
    listed_walk& operator=(const listed_walk&) = delete;

    bool next(source_name& file) override {
        while (!driver_.engine_.stop_requested()) {
            if (at_ == chunk_.size() && !take_chunk()) return false;
            record& r = chunk_[at_++];
            // Inside the output, or in a folder passed by for lying in it.
            const auto passed = [&] {
                return passing_ > 0 || (!stack_.empty() && stack_.back().guard->skip());
            };
            switch (r.kind) {
            case record::enter:
                folders_ahead_.fetch_sub(1, std::memory_order_relaxed);
                if (passed()) {
                    ++passing_;
                } else {
                    stack_.push_back(level{r.folder, std::move(r.path), {}});
                    stack_.back().guard.emplace(driver_.engine_.state(), ids_, stack_.back().path,
                                                r.folder->identity());
                }
                depth_.store(stack_.size() + passing_, std::memory_order_relaxed);
                break;
            case record::leave:
                if (passing_ > 0)
                    --passing_;
                else
                    stack_.pop_back();
                // A folder left makes room for the one a lister held back waits for. In one
                // order with its flag and its look at the depth, so that it sees the new depth
                // or is woken.
                depth_.store(stack_.size() + passing_);
                if (held_for_folder_.load()) {
                    std::lock_guard lock(mutex_);
                    room_.notify_one();
                }
                break;
            case record::refused:
                if (!passed()) refuse(std::move(r.path));
                break;
            case record::file:
                if (passed()) break;
                file.path = std::move(r.path);
                file.dir = r.folder->fd();
                file.name = std::move(r.name);
                file.keep = std::move(r.folder);
                ++given_;
                return true;
            }
        }
        return false;
    }

private:
    // One step of the walk: a folder entered (listed or not), left, refused for want of
    // descriptors, or a file in it.
    struct record {
        enum kind_t : std::uint8_t { enter, leave, refused, file } kind;
        std::string path;
        std::string name;                      // of a file
        std::shared_ptr<folder_search> folder; // entered, or holding the file
    };
    struct level {
        std::shared_ptr<folder_search> search;
        std::string path;
        std::optional<output_guard> guard;
    };
    // Enough to keep the commits going while a folder is listed; few enough folders open.
    static constexpr std::size_t chunk_records = 256;
    static constexpr std::size_t max_chunks = 16;
    static constexpr std::size_t max_folders_ahead = 64;

    void list(const std::string& path) {
        std::vector<std::pair<std::shared_ptr<folder_search>, std::string>> stack;
        std::vector<record> out;
        out.reserve(chunk_records);
        std::size_t folders_in_out = 0;
        const auto emit = [&](record r) {
            if (r.kind == record::enter) ++folders_in_out;
            out.push_back(std::move(r));
            if (out.size() >= chunk_records || folders_in_out >= max_folders_ahead / 2 ||
                hungry_.load(std::memory_order_relaxed)) {
                folders_in_out = 0;
                return hand_over(out);
            }
            return true;
        };
        const auto open = [&](int parent, std::string folder, const std::string& name, bool top) {
            if (!folder_fits()) {
                folders_in_out = 0;
                if (!hand_over(out, true)) return false;
            }
            auto search = std::make_shared<folder_search>(parent, name, top, search_detail::kind);
            if (!search->ok()) {
                // Want of descriptors is no reason to pass a folder by: it is told in its place.
                if (out_of_descriptors(search->error()))
                    return emit(record{record::refused, std::move(folder), {}, {}});
                return true;
            }
            folders_ahead_.fetch_add(1, std::memory_order_relaxed);
            stack.emplace_back(search, folder);
            return emit(record{record::enter, std::move(folder), {}, std::move(search)});
        };
        bool going = open(AT_FDCWD, path, path, true);
        search_entry entry;
        while (going && !stack.empty() && !driver_.engine_.stop_requested()) {
            auto& [search, folder] = stack.back();
            if (!search->next(entry)) {
                stack.pop_back();
                going = emit(record{record::leave, {}, {}, {}});
                continue;
            }
            switch (classify(entry)) {
            case entry_kind::folder:
                going = open(search->fd(), join_entry(folder, entry.name), entry.name, false);
                break;
            case entry_kind::file:
                going = emit(record{record::file, join_entry(folder, entry.name),
                                    std::move(entry.name), search});
                break;
            case entry_kind::passed_over:
                break;
            }
        }
        if (going) hand_over(out);
        std::lock_guard lock(mutex_);
        listed_ = true;
        ready_.notify_one();
    }

    // Whether one more folder fits in the walk's share of the descriptors, which holds the
    // folders listed and not yet taken and those the taking side is inside. A folder it has
    // left stays open only for the files it handed to the scanner, in the files' share.
    bool folder_fits() const {
        return folders_ahead_.load(std::memory_order_relaxed) + depth_.load() < folder_share_;
    }

    // Passes the records listed so far on, and with `folder` waits until one more folder
    // fits; false when the walk is being left.
    bool hand_over(std::vector<record>& out, bool folder = false) {
        std::unique_lock lock(mutex_);
        // Never held back while the other side has nothing: it may be waiting for the very
        // folders that count against the bounds.
        room_.wait(lock, [&] {
            return quit_ || chunks_.empty() ||
                   (chunks_.size() < max_chunks &&
                    folders_ahead_.load(std::memory_order_relaxed) < max_folders_ahead);
        });
        if (quit_) return false;
        if (!out.empty()) {
            chunks_.push_back(std::move(out));
            out.clear();
            out.reserve(chunk_records);
            // Only what it can take ends its wait: else it would wait on while this side
            // waits for room.
            hungry_.store(false, std::memory_order_relaxed);
        }
        ready_.notify_one();
        if (folder) {
            held_for_folder_.store(true);
            room_.wait(lock, [&] {
                return quit_ || hungry_.load(std::memory_order_relaxed) || folder_fits();
            });
            held_for_folder_.store(false);
        }
        return !quit_;
    }

    bool take_chunk() {
        std::unique_lock lock(mutex_);
        if (chunks_.empty() && !listed_) {
            hungry_.store(true, std::memory_order_relaxed);
            room_.notify_one(); // a lister held back for a folder goes on
            ready_.wait(lock, [&] { return !chunks_.empty() || listed_; });
        }
        if (chunks_.empty()) return false;
        chunk_ = std::move(chunks_.front());
        chunks_.pop_front();
        at_ = 0;
        lock.unlock();
        room_.notify_one();
        return true;
    }

    std::vector<level> stack_;
    int passing_ = 0; // depth inside a folder that is passed by
    std::vector<record> chunk_;
    std::size_t at_ = 0;

    std::mutex mutex_;
    std::condition_variable ready_; // a chunk, or the end of the listing
    std::condition_variable room_;  // for the lister, or quit
    std::deque<std::vector<record>> chunks_;
    std::atomic<std::size_t> folders_ahead_{0}; // entered by the lister, not yet here
    std::atomic<std::size_t> depth_{0};         // folders this side is inside
    std::atomic<bool> held_for_folder_{false};  // the lister waits for room for a folder
    const std::size_t folder_share_;            // of the descriptors, for both
    std::atomic<bool> hungry_{false};           // this side waits: pass on what there is
    bool listed_ = false;
    bool quit_ = false;
    std::thread lister_; // last: starts once the rest is made
};

void run_driver::before_carve(const source_name& file) {
    scan_state& state = engine_.state();
    if (state.wants(media_type::icon) && show_icon_ && is_icon_candidate(file.path))
        show_icon_(file.path);
}

void run_driver::Dorecurse(const std::string& path) {
    if (engine_.jobs() > 1) {
        listed_walk walk(*this, path);
        engine_.carve_files(walk);
        walk.finish();
        return;
    }
    tree_walk walk(*this, path);
    engine_.carve_files(walk);
    walk.finish();
}

} // namespace quarrybin
