#include "engine/formats/registry.h"

#include <vector>

namespace quarrybin::formats {

// The rows of every kind's walks, in media_type order: the kinds' table lists them.
std::span<const format_row> extended_rows() {
    static const std::vector<format_row> rows = [] {
        std::vector<format_row> all;
        for (const auto& kind : media_table)
            if (kind.walks != nullptr)
                for (const auto& row : kind.walks())
                    all.push_back(row);
        return all;
    }();
    return rows;
}

} // namespace quarrybin::formats
