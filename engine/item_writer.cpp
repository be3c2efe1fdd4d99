/*
 * Copies item files on pool threads through a fixed ring of tasks, and gives the results back in
 * the order of submission, whichever copy finishes first. The caller fills next(), calls submit(),
 * and later reads front() before pop(). The ring's position and count have no lock, so these calls
 * belong on one thread; a writer touches only its task's item and its own buffer.
 */
#include "engine/item_writer.h"

#include "engine/output_tree.h"

#include <cerrno>

namespace quarrybin {
namespace {

constexpr std::size_t writer_buffer_size = std::size_t{1} << 20;

} // namespace

copy_outcome write_item(const item_target& to, const copy_source& source,
                        std::span<const byte_range> pieces, std::uint8_t* buffer,
                        std::size_t buffer_size, std::vector<byte_range>& unreadable,
                        const std::atomic<bool>* stop, int& error) {
    error = 0;
    output_tree::item_file file;
    copy_status copied = copy_status::write_failed;
    if (output_tree::open_item(to.folder, file)) {
        copied = copy_status::done;
        for (std::size_t i = 0; i < pieces.size() && copied == copy_status::done; ++i)
            copied = copy_range(source, pieces[i].offset, pieces[i].length, file.fd, buffer,
                                buffer_size, unreadable, stop);
        if (copied == copy_status::done && output_tree::publish(to.folder, file, to.leaf, to.keep))
            return copy_outcome::done;
    }
    // Taken before discard, whose own system calls could overwrite errno.
    error = errno;
    output_tree::discard(to.folder, file);
    switch (copied) {
    case copy_status::stopped:
        return copy_outcome::stopped;
    case copy_status::source_ended:
        return copy_outcome::source_ended;
    default:
        return error == ENOSPC || error == EDQUOT ? copy_outcome::full : copy_outcome::failed;
    }
}

struct item_writer::task final : pool_task {
    item_writer* owner = nullptr;
    item_copy item;
    void run(int worker) override { owner->write(item, worker); }
};

item_writer::item_writer(int threads) : ring_(new task[capacity]), pool_(threads) {
    // One more for the committer, which writes an item itself when no writer has taken it by
    // the time its result is wanted.
    for (int i = 0; i <= threads; ++i)
        buffers_.emplace_back(new std::uint8_t[writer_buffer_size]);
    for (std::size_t i = 0; i < capacity; ++i)
        ring_[i].owner = this;
}

item_writer::~item_writer() {
    wait_all();
}

item_copy& item_writer::next() {
    // The first free slot, wrapping round: with head_ at 250 and 10 items in hand, it is slot 4.
    // In a full ring it would be the oldest item's slot.
    return ring_[(head_ + count_) % capacity].item;
}

void item_writer::submit() {
    task& t = ring_[(head_ + count_) % capacity];
    ++count_;
    // From here a writer may be using the item, so it must be completely filled in beforehand.
    pool_.submit(t);
}

item_copy& item_writer::front() {
    task& t = ring_[head_];
    // The index after the last writer's picks the extra buffer: with 3 writers, buffer 3.
    pool_.run_or_wait(t, pool_.threads());
    return t.item;
}

void item_writer::pop() {
    head_ = (head_ + 1) % capacity;
    --count_;
}

void item_writer::wait_all() {
    // Leaves head_ and count_ alone, so front() and pop() still go through each item.
    for (std::size_t i = 0; i < count_; ++i)
        pool_.wait(ring_[(head_ + i) % capacity]);
}

void item_writer::write(item_copy& c, int worker) {
    c.unreadable.clear();
    const byte_range run{c.start, c.end - c.start};
    const std::span<const byte_range> pieces =
        c.pieces.empty() ? std::span<const byte_range>(&run, 1) : std::span(c.pieces);
    c.outcome = write_item({c.folder, c.leaf.c_str(), c.keep}, c.source, pieces,
                           buffers_[static_cast<std::size_t>(worker)].get(), writer_buffer_size,
                           c.unreadable, c.stop, c.error);
}

} // namespace quarrybin
