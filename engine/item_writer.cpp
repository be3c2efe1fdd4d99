#include "engine/item_writer.h"

#include "engine/output_tree.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quarrybin {
namespace {

constexpr std::size_t writer_buffer_size = std::size_t{1} << 20;

} // namespace

copy_outcome fill_item(int out, int folder, const char* leaf, const copy_source& source,
                       std::int64_t start, std::int64_t end, std::uint8_t* buffer,
                       std::size_t buffer_size, std::vector<byte_range>& unreadable,
                       const std::atomic<bool>* stop) {
    bool ok = copy_range(source, start, end - start, out, buffer, buffer_size, unreadable, stop);
    if (::close(out) != 0) ok = false;
    if (!ok && stop != nullptr && stop->load(std::memory_order_relaxed)) {
        // An interrupted copy leaves nothing behind under the item's name.
        if (folder >= 0) ::unlinkat(folder, leaf, 0);
        return copy_outcome::stopped;
    }
    return ok ? copy_outcome::done : copy_outcome::failed;
}

struct item_writer::task final : pool_task {
    item_writer* owner = nullptr;
    item_copy item;
    void run(int worker) override { owner->write(item, worker); }
};

item_writer::item_writer(int threads) : ring_(new task[capacity]), pool_(threads) {
    for (int i = 0; i < threads; ++i)
        buffers_.emplace_back(new std::uint8_t[writer_buffer_size]);
    for (std::size_t i = 0; i < capacity; ++i)
        ring_[i].owner = this;
}

item_writer::~item_writer() {
    wait_all();
}

item_copy& item_writer::next() {
    return ring_[(head_ + count_) % capacity].item;
}

void item_writer::submit() {
    task& t = ring_[(head_ + count_) % capacity];
    ++count_;
    pool_.submit(t);
}

item_copy& item_writer::front() {
    task& t = ring_[head_];
    pool_.wait(t);
    return t.item;
}

void item_writer::pop() {
    head_ = (head_ + 1) % capacity;
    --count_;
}

void item_writer::wait_all() {
    for (std::size_t i = 0; i < count_; ++i)
        pool_.wait(ring_[(head_ + i) % capacity]);
}

void item_writer::write(item_copy& c, int worker) {
    c.unreadable.clear();
    const int out = output_tree::create(c.folder, c.leaf.c_str(), c.keep);
    c.created = out >= 0;
    c.create_error = c.created ? 0 : errno;
    c.outcome = c.created ? fill_item(out, c.folder, c.leaf.c_str(), c.source, c.start, c.end,
                                      buffers_[static_cast<std::size_t>(worker)].get(),
                                      writer_buffer_size, c.unreadable, c.stop)
                          : copy_outcome::failed;
}

} // namespace quarrybin
