/*
 * Turns the console's pin subcommands into lines of text for the headless console: run dispatches
 * "generate" and "status", and startupWarning uses the same PIN lookup as status. Generating
 * stores a fresh key in the settings. Status reports only whether a PIN is set and how long
 * guessing it would take, never the PIN itself.
 */
#include "app/ClassroomKeyLines.hpp"

#include "protocol/ClassroomAuth.hpp"
#include "protocol/ClassroomKey.hpp"
#include "runtime/SettingsStore.hpp"

namespace kalvora::app::ClassroomKeyLines {

namespace ClassroomAuth = protocol::ClassroomAuth;
namespace ClassroomKey = protocol::ClassroomKey;

namespace {

// True when either PIN argument is followed by a value; the value itself is not read here.
bool commandLineNamesAPin(const runtime::Arguments& arguments) {
    return runtime::valueAfter(arguments, ClassroomAuth::pinArgument).has_value() ||
           runtime::valueAfter(arguments, ClassroomAuth::pinFileArgument).has_value();
}

std::vector<std::string> generate(const runtime::Arguments& arguments,
                                  runtime::SettingsStore& settings) {
    const std::string key = ClassroomKey::generateClassroomKey();
    // An empty key means no secure randomness was available, and nothing is stored then.
    if (key.empty())
        return {"⚠️ 無法取得安全的隨機數，未產生教室金鑰"};
    // When storing fails, the earlier PIN stays in force, so the new key is never shown.
    if (!ClassroomAuth::setClassroomPIN(key, settings))
        return {"⚠️ 無法儲存新的教室金鑰，教室 PIN 未變更"};
    std::vector<std::string> lines = {
        "已產生新的教室金鑰：" + key + "（以每秒 10 億次離線猜測，試遍需" +
            ClassroomKey::guessCostText(key) + "）",
        "請在每台學生電腦設定相同的金鑰；設定之前，學生端會拒絕本機的指令。"};
    // The command-line PIN outranks the settings, so the key just stored is not the one in use
    // until the console starts without those arguments.
    if (commandLineNamesAPin(arguments))
        lines.push_back(
            "⚠️ 命令列指定的教室 PIN 優先於設定：新金鑰於下次不帶 " +
            std::string(ClassroomAuth::pinArgument) + " 或 " +
            std::string(ClassroomAuth::pinFileArgument) + " 啟動時生效");
    return lines;
}

std::vector<std::string> status(const runtime::Arguments& arguments,
                                const runtime::SettingsStore& settings) {
    const auto pin = ClassroomAuth::classroomPIN(arguments, settings);
    if (!pin)
        return {"教室 PIN：未設定（網路上任何人都能對本教室下指令；可用 pin generate 產生金鑰）"};
    std::vector<std::string> lines = {"教室 PIN：已設定，以每秒 10 億次離線猜測，試遍需" +
                                      ClassroomKey::guessCostText(*pin)};
    if (auto warning = ClassroomKey::weakPinWarning(*pin))
        lines.push_back(std::move(*warning));
    return lines;
}

}  // namespace

std::optional<std::vector<std::string>> run(std::string_view argument,
                                            const runtime::Arguments& arguments,
                                            runtime::SettingsStore& settings) {
    if (argument == "generate")
        return generate(arguments, settings);
    if (argument == "status")
        return status(arguments, settings);
    return std::nullopt;
}

std::optional<std::string> startupWarning(const runtime::Arguments& arguments,
                                          const runtime::SettingsStore& settings) {
    const auto pin = ClassroomAuth::classroomPIN(arguments, settings);
    // With no PIN set there is no warning; only status reports the 'not set' case.
    return pin ? ClassroomKey::weakPinWarning(*pin) : std::nullopt;
}

}  // namespace kalvora::app::ClassroomKeyLines
