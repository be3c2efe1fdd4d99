#pragma once
// The extended profile's registration table: one row per format family and signature.

#include "engine/formats/format.h"

#include <span>

namespace quarrybin::formats {

std::span<const format_row> extended_rows();

} // namespace quarrybin::formats
