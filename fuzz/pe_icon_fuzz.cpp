// Arbitrary bytes through the PE resource walk and the icon image decoders. Nothing may read
// out of bounds or past the budget, a found icon must be an image, and every decoded image
// must go through the icon image writer at its exact size.
#include "input/icon_image.h"
#include "input/pe_icon.h"
#include "tests/input/icon_fixtures.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using namespace quarrybin;
using quarrybin::testing::counting_source;

namespace {

void check_writable(const QImage& image) {
    if (image.isNull()) return;
    std::vector<std::uint8_t> out;
    if (!write_icon_image(image, out)) std::abort();
    if (out.size() != icon_image_bytes(image.width(), image.height())) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    counting_source src(bytes);
    const pe_icon icon = read_pe_icon(src, standard_icon_size);
    if (src.total > icon_read_budget) std::abort();
    if ((icon.status == pe_icon_status::icon) == icon.image.isNull()) std::abort();
    check_writable(icon.image);

    // The same bytes as an icon file and as one bare image.
    check_writable(decode_icon_file(bytes, standard_icon_size));
    check_writable(decode_icon_image(bytes));
    return 0;
}
