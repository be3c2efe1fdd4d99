#pragma once
// The descriptors a run may hold at once, shared out before it starts: files read ahead of
// the commit and folders listed ahead of it take what the output tree, the item writers and
// the program itself leave, and the workers are as many as those files keep busy.

#include <cerrno>
#include <cstddef>

namespace quarrybin {

struct descriptor_budget {
    std::size_t limit = 0; // the soft limit it was made for; 0 before any was made
    int jobs = 1;          // workers the files can keep busy, never more than asked for
    // Files open ahead of the commit, those committed and not closed yet included.
    std::size_t files = 0;
    // Folders of the walk listed ahead of the commit, and those the commit is inside.
    std::size_t folders = 0;
};

// Whether an open failed for want of descriptors rather than because of what it opened.
inline bool out_of_descriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

// The soft limit on this process's descriptors; a large number when there is none.
std::size_t descriptor_limit();
// Raises the soft limit as far as the hard one lets, and returns the soft limit then.
std::size_t raise_descriptor_limit();
// The descriptors open in this process now.
std::size_t descriptors_open();

// The budget of a run with `jobs` workers and `writers` item writer threads, under `limit`,
// with `open` descriptors the program holds already.
descriptor_budget budget_descriptors(std::size_t limit, std::size_t open, int jobs, int writers);

} // namespace quarrybin
