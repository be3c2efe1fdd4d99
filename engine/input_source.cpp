#include "engine/input_source.h"

#include "platform/thread_start.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace quarrybin {
namespace {

// ---- Mappings that a SIGBUS may hit -------------------------------------------------------
//
// A mapped page fails when the file was cut short under the mapping or the medium fails to
// deliver it again after it was dropped from the cache. The kernel then raises SIGBUS in the
// middle of the scan. Rather than unwind, the handler puts a page of zeros in the failed page's
// place and notes it: the bytes read as zero, as a read of them would give, and the scan goes on.

constexpr int slot_count = 256; // a few per fetcher: the window in use and those prepared
constexpr int faults_per_slot = 16;

struct map_slot {
    std::atomic<bool> used{false};
    std::atomic<std::uintptr_t> base{0};
    std::atomic<std::uintptr_t> len{0};
    std::atomic<int> faults{0};
    std::atomic<std::uintptr_t> fault_at[faults_per_slot]{};
};

map_slot slots[slot_count];
std::uintptr_t page_size = 4096;
struct sigaction previous_bus {};

void on_bus(int sig, siginfo_t* info, void* context) {
    const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const std::uintptr_t page = addr & ~(page_size - 1);
    bool ours = false;
    // Windows of one whole mapping may share their edge pages: each of them hears of the fault.
    for (auto& s : slots) {
        const auto base = s.base.load(std::memory_order_acquire);
        if (base == 0 || addr - base >= s.len.load(std::memory_order_acquire)) continue;
        if (!ours) {
            void* zero = ::mmap(reinterpret_cast<void*>(page), page_size, PROT_READ,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (zero == MAP_FAILED) break;
            ours = true;
        }
        const int n = s.faults.fetch_add(1, std::memory_order_acq_rel);
        if (n < faults_per_slot) s.fault_at[n].store(page, std::memory_order_release);
    }
    if (ours) return;
    // Not one of ours: whatever would have happened without us.
    if ((previous_bus.sa_flags & SA_SIGINFO) != 0 && previous_bus.sa_sigaction != nullptr) {
        previous_bus.sa_sigaction(sig, info, context);
    } else if (previous_bus.sa_handler != SIG_DFL && previous_bus.sa_handler != SIG_IGN) {
        previous_bus.sa_handler(sig);
    } else {
        ::signal(SIGBUS, SIG_DFL); // the access faults again and ends the process
    }
}

void install_bus_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        struct sigaction sa {};
        sa.sa_sigaction = on_bus;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGBUS, &sa, &previous_bus);
    });
}

int take_slot(std::uint8_t* base, std::size_t len) {
    for (int i = 0; i < slot_count; ++i) {
        bool expected = false;
        if (slots[i].used.compare_exchange_strong(expected, true)) {
            slots[i].faults.store(0);
            slots[i].len.store(len, std::memory_order_release);
            slots[i].base.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_release);
            return i;
        }
    }
    return -1;
}

void give_slot(int i) {
    slots[i].base.store(0, std::memory_order_release);
    slots[i].len.store(0, std::memory_order_release);
    slots[i].used.store(false, std::memory_order_release);
}

// ---- Devices ------------------------------------------------------------------------------

bool read_dev_file(const std::filesystem::path& file, dev_t& out) {
    std::ifstream in(file);
    unsigned maj = 0, min = 0;
    char colon = 0;
    if (!(in >> maj >> colon >> min) || colon != ':') return false;
    out = makedev(maj, min);
    return true;
}

// Whether block device `d` is `target`, a partition of it, or built on it (a mapped or
// mirrored device whose members include it), as the kernel's device tree tells.
bool built_on(dev_t d, dev_t target, int depth) {
    if (d == target) return true;
    if (depth > 8) return false;
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path node =
        fs::path("/sys/dev/block") / (std::to_string(major(d)) + ":" + std::to_string(minor(d)));
    const fs::path dir = fs::canonical(node, ec);
    if (ec) return false;
    dev_t parent = 0;
    if (fs::exists(dir / "partition", ec) && read_dev_file(dir.parent_path() / "dev", parent) &&
        built_on(parent, target, depth + 1))
        return true;
    for (const auto& member : fs::directory_iterator(dir / "slaves", ec)) {
        dev_t m = 0;
        if (read_dev_file(member.path() / "dev", m) && built_on(m, target, depth + 1)) return true;
    }
    return false;
}

std::int64_t page_down(std::int64_t v) {
    return v & ~static_cast<std::int64_t>(page_size - 1);
}
std::int64_t page_up(std::int64_t v) {
    return page_down(v + static_cast<std::int64_t>(page_size) - 1);
}

// Bytes the candidate filter may read past a block, rounded up.
constexpr std::int64_t filter_reach = 112;
constexpr std::size_t edge_buffer = 256; // one edge copy: margin, bytes, margin
constexpr std::int64_t edge_bytes = 2 * block_view::edge;

} // namespace

// ---- input_source -------------------------------------------------------------------------

std::unique_ptr<input_source> input_source::open(const std::string& path,
                                                 const input_reader& reader) {
    return open_at(AT_FDCWD, path, reader);
}

std::unique_ptr<input_source> input_source::open_at(int dir, const std::string& path,
                                                    const input_reader& reader) {
    // Non-blocking so that a FIFO cannot stall the open; no access time is written where the
    // owner allows it, so that carving a disk leaves its file system as it was.
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd = ::openat(dir, path.c_str(), flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = ::openat(dir, path.c_str(), flags);
    if (fd < 0) return nullptr;
    std::unique_ptr<input_source> src(new input_source(fd, reader));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return nullptr;
    src->dev_ = st.st_dev;
    src->ino_ = st.st_ino;
    if (S_ISREG(st.st_mode)) {
        src->size_ = static_cast<std::int64_t>(st.st_size);
    } else if (S_ISBLK(st.st_mode)) {
        std::uint64_t bytes = 0;
        if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return nullptr;
        src->size_ = static_cast<std::int64_t>(bytes);
        src->device_ = true;
        src->rdev_ = st.st_rdev;
    } else {
        return nullptr;
    }
    // O_NONBLOCK means nothing to a regular file's reads; a device gets ordinary ones. Advice
    // only where a file is read in more than one piece: the calls add up over many small files.
    if (src->device_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (src->size_ > block_fetcher::read_window_blocks * block_size)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return src;
}

input_source::~input_source() {
    if (whole_ != nullptr) ::munmap(whole_, whole_len_);
    ::close(fd_);
}

byte_range input_source::claim_whole_before(std::int64_t offset) {
    // In steps of 16 MiB from a 2 MiB boundary: whole large pages, few calls.
    constexpr std::int64_t huge = std::int64_t{2} << 20, step = std::int64_t{16} << 20;
    const std::int64_t to = std::min(offset, static_cast<std::int64_t>(whole_len_)) & ~(huge - 1);
    if (whole_ == nullptr || to - whole_released_ < step) return {};
    const byte_range pages{whole_released_, to - whole_released_};
    whole_released_ = to;
    return pages;
}

void input_source::release_whole(byte_range pages) const {
    if (whole_ != nullptr && pages.length > 0)
        ::madvise(whole_ + pages.offset, static_cast<std::size_t>(pages.length), MADV_DONTNEED);
}

bool input_source::map_whole() {
    if (whole_ != nullptr) return true;
    if (!mappable() || size_ <= 0) return false;
    install_bus_handler(); // before any page of it is read
    const auto len = static_cast<std::size_t>(page_up(size_));
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return false;
    ::madvise(p, len, MADV_SEQUENTIAL);
    whole_ = static_cast<std::uint8_t*>(p);
    whole_len_ = len;
    return true;
}

bool folder_on_device(const std::string& folder, dev_t device) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p = fs::absolute(folder, ec);
    if (ec) return false;
    struct stat st {};
    while (::stat(p.c_str(), &st) != 0) {
        if (!p.has_relative_path()) return false;
        p = p.parent_path();
    }
    return built_on(st.st_dev, device, 0);
}

// ---- Mapped windows -----------------------------------------------------------------------

namespace {

void drop_window(mapped_window& w) {
    if (w.base == nullptr) return;
    give_slot(w.slot);
    // The whole mapping stays, and its pages are let go of behind the scan.
    if (!w.shared) ::munmap(w.base, w.len);
    w = mapped_window{};
}

// Whether every page of the file's bytes [offset, offset + len), mapped at `base`, is in the
// page cache. The kernel's count of a range's cached pages (cachestat, Linux 6.5) goes folio by
// folio, a fraction of the cost of asking page by page (mincore), which older kernels get.
bool all_cached(int fd, std::int64_t offset, const std::uint8_t* base, std::size_t len) {
    const std::size_t pages = (len + page_size - 1) / page_size;
    struct {
        std::uint64_t off, len;
    } range{static_cast<std::uint64_t>(offset), len};
    struct {
        std::uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
    } stat{};
    constexpr long cachestat_call = 451; // the same number on every architecture
    static std::atomic<bool> no_cachestat{false};
    if (!no_cachestat.load(std::memory_order_relaxed)) {
        if (::syscall(cachestat_call, fd, &range, &stat, 0) == 0) return stat.nr_cache >= pages;
        if (errno == ENOSYS) no_cachestat.store(true, std::memory_order_relaxed);
    }
    unsigned char in[512];
    if (pages > sizeof in || ::mincore(const_cast<std::uint8_t*>(base), len, in) != 0) return false;
    for (std::size_t i = 0; i < pages; ++i)
        if ((in[i] & 1) == 0) return false;
    return true;
}

// The pages [from, to) of the file that hold the blocks [first, first + blocks) and the bytes
// the candidate filter reads past the last; false when the window should be read instead.
bool window_pages(const input_source& src, std::int64_t first, std::int64_t blocks,
                  std::int64_t& from, std::int64_t& to) {
    const std::int64_t size = src.size();
    const std::int64_t o0 = first * block_size;
    const std::int64_t o1 = std::min(size, (first + blocks) * block_size);
    if (!src.is_device()) {
        // A file that got shorter is read, not mapped: its lost pages would fault one by one.
        struct stat st {};
        if (::fstat(src.fd(), &st) != 0 || static_cast<std::int64_t>(st.st_size) < size)
            return false;
    }
    from = page_down(o0);
    to = std::min(page_up(size), page_up(o1 + filter_reach));
    return true;
}

// The blocks [first, first + blocks) in the source's whole mapping, as make_window maps them;
// false when they should be read instead.
bool share_window(const input_source& src, std::int64_t first, std::int64_t blocks,
                  mapped_window& w) {
    std::int64_t from = 0, to = 0;
    if (!window_pages(src, first, blocks, from, to)) return false;
    w.base = const_cast<std::uint8_t*>(src.whole_map()) + from;
    w.len = static_cast<std::size_t>(to - from);
    w.offset = from;
    w.first_block = first;
    w.blocks = blocks;
    w.shared = true;
    w.slot = take_slot(w.base, w.len);
    if (w.slot < 0) {
        w = mapped_window{};
        return false;
    }
    // Only pages already in the page cache: their page faults cost less than the copy of a
    // read, and less than filling the page tables ahead. Pages still on the disk are read:
    // fifteen workers faulting them in took 1.6 times as long as reads of the same windows,
    // and a page the medium cannot deliver is then a failed read, not a signal.
    if (!all_cached(src.fd(), from, w.base, w.len)) {
        drop_window(w);
        return false;
    }
    return true;
}

// Maps the blocks [first, first + blocks) with room for the candidate filter past the last;
// false when the window should be read instead.
bool make_window(const input_source& src, std::int64_t first, std::int64_t blocks,
                 mapped_window& w) {
    std::int64_t from = 0, to = 0;
    if (!window_pages(src, first, blocks, from, to)) return false;
    const std::int64_t size = src.size();
    const auto len = static_cast<std::size_t>(to - from);
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, src.fd(), from);
    if (p == MAP_FAILED) return false;
    w.base = static_cast<std::uint8_t*>(p);
    w.len = len;
    w.offset = from;
    w.first_block = first;
    w.blocks = blocks;
    w.slot = take_slot(w.base, len);
    if (w.slot < 0) {
        ::munmap(p, len);
        w = mapped_window{};
        return false;
    }
    ::madvise(p, len, MADV_SEQUENTIAL);
    // Filling the page tables in one call is cheaper than a fault per few pages, and a page
    // the medium cannot deliver shows here as a failure instead of a signal mid-scan: such a
    // window is read piece by piece instead.
    if (::madvise(p, len, MADV_POPULATE_READ) != 0 && errno != EINVAL) {
        drop_window(w);
        return false;
    }
    // The window after is read from the medium while this one is scanned.
    if (to < size)
        ::posix_fadvise(src.fd(), to, block_fetcher::mapped_window_blocks * block_size,
                        POSIX_FADV_WILLNEED);
    return true;
}

// The processors on either side of `cpu` among those this thread may run on: near it, and
// two rather than one, so that a busy neighbour does not hold the helper up.
bool neighbours_of(int cpu, cpu_set_t& out) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    CPU_ZERO(&out);
    if (cpu < 0 || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    int found = 0;
    for (int d = 1; d < CPU_SETSIZE && found < 2; ++d) {
        for (const int c : {cpu - d, cpu + d}) {
            if (c >= 0 && c < CPU_SETSIZE && CPU_ISSET(c, &allowed) && found < 2) {
                CPU_SET(c, &out);
                ++found;
            }
        }
    }
    return found > 0;
}

} // namespace

class block_fetcher::helper {
public:
    static constexpr std::size_t ahead = 2; // windows prepared ahead of the one in use

    explicit helper(int near_cpu) : thread_(start_thread([this, near_cpu] { run(near_cpu); })) {}
    ~helper() {
        cancel();
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
        for (auto& w : drops_)
            drop_window(w);
    }

    // Asks for the window of `blocks` blocks from `first` of `src` to be made ready, after
    // those asked for before.
    void prepare(const input_source* src, std::int64_t first, std::int64_t blocks) {
        std::lock_guard lock(mutex_);
        src_ = src;
        jobs_.push_back({first, blocks});
        changed_.notify_all();
    }
    // Whether the window from `first` has been asked for and not yet taken.
    bool asked(std::int64_t first) {
        std::lock_guard lock(mutex_);
        for (const auto& w : ready_)
            if (w.first_block == first) return true;
        for (const auto& j : jobs_)
            if (j.first == first) return true;
        return busy_first_ == first;
    }
    // The window prepared from `first`, waiting for it; the windows before it are given
    // back. False when none was asked for or it could not be mapped.
    bool take(std::int64_t first, mapped_window& out) {
        std::unique_lock lock(mutex_);
        bool known = busy_first_ == first;
        for (const auto& w : ready_)
            known |= w.first_block == first;
        for (const auto& j : jobs_)
            known |= j.first == first;
        if (!known) return false;
        for (;;) {
            while (!ready_.empty() && ready_.front().first_block != first) {
                drops_.push_back(ready_.front());
                ready_.pop_front();
            }
            if (!ready_.empty()) break;
            changed_.wait(lock);
        }
        out = ready_.front();
        ready_.pop_front();
        changed_.notify_all();
        return out.base != nullptr;
    }
    void give_back(mapped_window w) {
        if (w.base == nullptr) return;
        std::lock_guard lock(mutex_);
        drops_.push_back(w);
        changed_.notify_all();
    }
    // Forgets what was asked and waits until the source is no longer used.
    void cancel() {
        std::unique_lock lock(mutex_);
        jobs_.clear();
        changed_.wait(lock, [&] { return busy_first_ < 0; });
        for (auto& w : ready_)
            drops_.push_back(w);
        ready_.clear();
        src_ = nullptr;
        changed_.notify_all();
    }

private:
    struct job {
        std::int64_t first, blocks;
    };

    void run(int near_cpu) {
        // Beside the thread that scans: the pages it maps are read there next.
        cpu_set_t near;
        if (neighbours_of(near_cpu, near)) ::sched_setaffinity(0, sizeof near, &near);
        ::pthread_setname_np(::pthread_self(), "quarrybin-map");
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] {
                return quit_ || !drops_.empty() || (!jobs_.empty() && ready_.size() < ahead);
            });
            if (quit_) return;
            if (!drops_.empty()) {
                std::vector<mapped_window> drops;
                drops.swap(drops_);
                lock.unlock();
                for (auto& w : drops)
                    drop_window(w);
                lock.lock();
                continue;
            }
            const job j = jobs_.front();
            jobs_.pop_front();
            busy_first_ = j.first;
            const input_source* src = src_;
            lock.unlock();
            mapped_window w;
            if (!make_window(*src, j.first, j.blocks, w)) w.first_block = j.first;
            lock.lock();
            busy_first_ = -1;
            ready_.push_back(w);
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    const input_source* src_ = nullptr;
    std::deque<job> jobs_;
    std::deque<mapped_window> ready_; // in the order asked; base null when it failed
    std::int64_t busy_first_ = -1;
    bool quit_ = false;
    std::vector<mapped_window> drops_;
    std::thread thread_;
};

// ---- block_fetcher ------------------------------------------------------------------------

block_fetcher::block_fetcher(bool helper_thread, std::int64_t read_blocks)
    : want_helper_(helper_thread),
      read_blocks_(std::clamp<std::int64_t>(read_blocks, 1, read_window_blocks)),
      buffer_(new std::uint8_t[static_cast<std::size_t>(read_blocks_ * block_size + filter_reach +
                                                        16)]),
      edges_(new std::uint8_t[2 * edge_buffer]()) {
    install_bus_handler();
}

block_fetcher::~block_fetcher() {
    if (helper_) helper_->cancel();
    take_faults();
    drop_window(map_);
}

void block_fetcher::reset(const input_source* source, read_mode mode) {
    if (helper_) helper_->cancel();
    release_map();
    source_ = source;
    first_ = -1;
    count_ = 0;
    in_hole_ = false;
    win_bad_.clear();
    late_bad_.clear();
    share_ = mode == read_mode::shared && source != nullptr && source->whole_map() != nullptr;
    may_map_ = source != nullptr && source->mappable() && maps(mode, source->size());
}

std::int64_t block_fetcher::block_count() const {
    if (source_ == nullptr || source_->size() <= 0) return 1;
    return (source_->size() + block_size - 1) / block_size;
}

void block_fetcher::release_map() {
    if (map_.base == nullptr) return;
    take_faults();
    if (helper_ && !map_.shared)
        helper_->give_back(std::exchange(map_, mapped_window{}));
    else
        drop_window(map_);
}

void block_fetcher::take_faults() {
    if (map_.slot < 0) return;
    map_slot& s = slots[map_.slot];
    const int n = std::min(s.faults.exchange(0), faults_per_slot);
    if (n == 0) return;
    // A page past the file's present end was cut off: that reads as zero without a word,
    // like a read there. Any other failed page is a failure of the medium.
    struct stat st {};
    const std::int64_t now = source_->is_device() || ::fstat(source_->fd(), &st) != 0
                                 ? source_->size()
                                 : static_cast<std::int64_t>(st.st_size);
    std::vector<byte_range> pages;
    for (int i = 0; i < n; ++i) {
        const auto at = static_cast<std::int64_t>(s.fault_at[i].load() -
                                                  reinterpret_cast<std::uintptr_t>(map_.base)) +
                        map_.offset;
        const std::int64_t end = std::min<std::int64_t>(at + static_cast<std::int64_t>(page_size),
                                                        std::min(now, source_->size()));
        if (end > at) pages.push_back({at, end - at});
    }
    std::sort(pages.begin(), pages.end(),
              [](const byte_range& a, const byte_range& b) { return a.offset < b.offset; });
    for (const auto& r : pages)
        add_range(late_bad_, r);
}

void block_fetcher::collect_late(std::vector<byte_range>& out) {
    take_faults();
    out.insert(out.end(), late_bad_.begin(), late_bad_.end());
    late_bad_.clear();
}

std::int64_t block_fetcher::hole_blocks(std::int64_t first_block, std::int64_t most) const {
    // A file read in one piece is not worth the question: the read of a hole costs little.
    if (source_->is_device() || source_->size() <= read_window_blocks * block_size) return 0;
    const std::int64_t from = first_block * block_size;
    const off_t data = ::lseek(source_->fd(), static_cast<off_t>(from), SEEK_DATA);
    if (data < 0) return errno == ENXIO ? most : 0; // ENXIO: nothing but hole to the end
    return std::min(most, (static_cast<std::int64_t>(data) - from) / block_size);
}

void block_fetcher::read_window(std::int64_t first_block) {
    const std::int64_t o0 = first_block * block_size;
    const std::int64_t o1 = std::min(source_->size(), (first_block + count_) * block_size);
    const auto len = static_cast<std::size_t>(std::max<std::int64_t>(o1 - o0, 0));
    source_->read(o0, buffer_.get(), len, win_bad_);
    std::memset(buffer_.get() + len, 0, static_cast<std::size_t>(filter_reach + 16));
    win_data_ = buffer_.get();
    win_offset_ = o0;
    win_readable_ = static_cast<std::int64_t>(len) + filter_reach;
}

void block_fetcher::use_map(std::int64_t offset) {
    win_data_ = map_.base + (offset - map_.offset);
    win_offset_ = offset;
    win_readable_ = static_cast<std::int64_t>(map_.len) - (offset - map_.offset);
}

block_view block_fetcher::block(std::int64_t j) {
    block_view v;
    v.index = j;
    v.offset = j * block_size;
    const std::int64_t size = source_ == nullptr ? 0 : source_->size();
    v.len = std::clamp<std::int64_t>(size - v.offset, 0, block_size);
    block_bad_.clear();
    take_faults();
    block_bad_.swap(late_bad_);
    if (v.len == 0) {
        whole_.clear_from(0);
        v.data = whole_.data();
        v.hi_ = 0;
        v.bad = block_bad_;
        return v;
    }
    if (j < first_ || j >= first_ + count_) {
        release_map();
        win_bad_.clear();
        first_ = j;
        const std::int64_t left = block_count() - j;
        // Whole blocks of a sparse file's hole read as zeros without a read or a mapping: the
        // file system knows there is nothing there, and the page cache would fill with zeros.
        const std::int64_t hole = hole_blocks(j, left);
        in_hole_ = hole > 0;
        bool served = in_hole_;
        if (in_hole_) count_ = hole;
        if (share_ && !in_hole_) {
            count_ = std::min(read_window_blocks, left);
            served = share_window(*source_, j, count_, map_);
            if (served) use_map(v.offset);
        }
        if (may_map_ && !in_hole_) {
            // Made with the first mapped window, beside the thread that asks for it.
            if (want_helper_ && !helper_) helper_ = std::make_unique<helper>(::sched_getcpu());
            count_ = std::min(mapped_window_blocks, left);
            served = (helper_ && helper_->take(j, map_)) || make_window(*source_, j, count_, map_);
            if (served) {
                use_map(v.offset);
                // Keep the helper `ahead` windows in front of this one.
                for (std::int64_t k = 1; helper_ && k <= static_cast<std::int64_t>(helper::ahead);
                     ++k) {
                    const std::int64_t next = j + k * mapped_window_blocks;
                    if (next >= block_count()) break;
                    const std::int64_t blocks =
                        std::min(mapped_window_blocks, block_count() - next);
                    if (!helper_->asked(next) && hole_blocks(next, blocks) < blocks)
                        helper_->prepare(source_, next, blocks);
                }
            }
        }
        if (!served) {
            count_ = std::min(read_blocks_, left);
            read_window(j);
        }
    }
    if (in_hole_) {
        v.data = zeros_.data();
        v.hi_ = v.len;
        v.bad = block_bad_;
        return v;
    }
    for (const auto& r : win_bad_) {
        const std::int64_t a = std::max(r.offset, v.offset),
                           b = std::min(r.end(), v.offset + v.len);
        if (a < b) add_range(block_bad_, {a, b - a});
    }
    v.bad = block_bad_;
    const std::int64_t rel = v.offset - win_offset_;
    const std::uint8_t* bytes = win_data_ + rel;
    if (v.len >= 2 * edge_bytes && rel + v.len + filter_reach <= win_readable_) {
        // In place; the positions near either edge read from copies with zeroed margins.
        std::uint8_t* head = edges_.get();
        std::uint8_t* tail = edges_.get() + edge_buffer;
        const auto e = static_cast<std::size_t>(edge_bytes);
        std::memcpy(head + block_view::edge, bytes, e);
        std::memcpy(tail, bytes + v.len - edge_bytes, e);
        v.data = bytes;
        v.lo_ = block_view::edge;
        v.hi_ = v.len - block_view::edge;
        v.head_ = head + block_view::edge;
        v.tail_ = tail + block_view::edge;
    } else {
        std::memcpy(whole_.data(), bytes, static_cast<std::size_t>(v.len));
        whole_.clear_from(static_cast<std::size_t>(v.len));
        v.data = whole_.data();
        v.hi_ = v.len;
    }
    return v;
}

// ---- read_error_log -----------------------------------------------------------------------

void read_error_log::note(byte_range r) {
    if (r.end() <= reported_end_) return;
    if (r.offset < reported_end_) r = {reported_end_, r.end() - reported_end_};
    if (has_pending_ && r.offset <= pending_.end()) {
        if (r.end() > pending_.end()) pending_.length = r.end() - pending_.offset;
        return;
    }
    flush();
    pending_ = r;
    has_pending_ = true;
}

void read_error_log::examined(std::int64_t offset) {
    if (has_pending_ && pending_.end() < offset) flush();
}

void read_error_log::before_item(std::int64_t start, std::int64_t end) {
    if (has_pending_ && pending_.offset < end && pending_.end() > start) flush();
}

void read_error_log::finish() {
    flush();
}

void read_error_log::flush() {
    if (!has_pending_) return;
    has_pending_ = false;
    reported_end_ = pending_.end();
    report_(pending_.offset, pending_.length);
}

} // namespace quarrybin
