#pragma once
// The icon reader module seen from a program that does not link the image classes: opened
// with dlopen the first time an icon is wanted, never before.

#include "input/icon_reader.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct quarrybin_icon_module;

namespace quarrybin {

inline constexpr std::string_view icon_module_name = "quarrybin-icons.so";

class module_icon_reader : public icon_reader {
public:
    // A message of the image library and the file it was reading.
    using message_sink = std::function<void(std::string_view message, std::string_view path)>;

    // `candidates`: the module's possible paths, tried in order. `sink` gets the image
    // library's messages; without one they are dropped.
    explicit module_icon_reader(std::vector<std::string> candidates, message_sink sink = {});

    bool available() override;
    std::string failure() const override { return failure_; }
    std::vector<std::uint8_t> resource_image(std::string_view name) override;
    icon_found icon_of(const std::string& path) override;

    // Whether the module has been opened (for measuring what a run maps).
    bool loaded() const { return module_ != nullptr; }

private:
    static void on_message(const char* message, void* context);
    // Hands each line of `written` (what the module wrote to stderr) to the sink.
    void pass_on(const std::string& written);

    std::vector<std::string> candidates_;
    message_sink sink_;
    bool tried_ = false;
    const quarrybin_icon_module* module_ = nullptr;
    std::string failure_;
    std::string reading_; // the file being read, for the messages about it
    std::vector<unsigned char> buffer_;
};

} // namespace quarrybin
