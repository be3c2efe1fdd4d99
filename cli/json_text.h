#pragma once
// JSON text for the summary of quarrybin-carve --json.

#include <string>
#include <string_view>

namespace quarrybin::cli {

// `bytes` as a quoted JSON string. Valid UTF-8 is kept as it is (quote, backslash and
// control characters escaped); each byte that is not part of valid UTF-8 becomes the lone
// surrogate escape \udcXX, XX being the byte. File names are bytes, and this keeps every one
// of them apart and recoverable: a reader that decodes such strings with surrogate escapes
// (Python's os.fsencode, for one) gets the original bytes back.
std::string json_string(std::string_view bytes);

} // namespace quarrybin::cli
