/*
 * Looks up a media kind by exact, case-sensitive name, scanning media_table in order.
 */
#include "engine/media_type.h"

namespace quarrybin {

std::optional<media_type> media_type_from_cli_name(std::string_view name) {
    for (const auto& m : media_table)
        if (m.cli_name == name) return m.type;
    return std::nullopt;
}

} // namespace quarrybin
