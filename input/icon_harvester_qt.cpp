// The icon harvester of the window: icons read in this process, each shown in the window's
// icon while it is harvested.

#include "input/icon_harvester.h"
#include "input/icon_image.h"
#include "input/icon_shell.h"
#include "input/window_icon.h"

namespace quarrybin {
namespace {

class window_icon_reader : public icon_reader {
public:
    explicit window_icon_reader(window_icon& icon) : icon_(icon) {}

    std::vector<std::uint8_t> resource_image(std::string_view name) override {
        icon_.set(load_resource_icon(name));
        std::vector<std::uint8_t> out;
        write_icon_image(icon_.current(), out);
        icon_.clear();
        return out;
    }

    icon_found icon_of(const std::string& path) override {
        icon_found out;
        icon_.set(associated_icon(path, &out.range));
        write_icon_image(icon_.current(), out.image);
        return out;
    }

private:
    window_icon& icon_;
};

} // namespace

icon_harvester::icon_harvester(carver& engine, window_icon& icon)
    : icon_harvester(engine, std::make_unique<window_icon_reader>(icon)) {}

} // namespace quarrybin
