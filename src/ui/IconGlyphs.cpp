/*
 * Maps the symbol names the views use to one-character strings in an icon font, and loads that
 * font into the application's font database. loadFont returns the family name, or an empty string
 * on failure. The caller constructs IconGlyphs with whether that name was non-empty, so glyph()
 * gives nothing when the font is absent. glyphFor is the static lookup that both glyph() and
 * callers outside QML share.
 */
#include "ui/IconGlyphs.hpp"

#include <QFontDatabase>
#include <QStringList>
#include <string>

#include "runtime/DiagLog.hpp"

namespace kalvora::ui {

// Chosen by meaning; the names on the left are the symbols the views ask for.
const std::pair<std::string_view, char16_t> IconGlyphs::table[] = {
    {"play.desktopcomputer", 0xe639},                     // live_tv
    {"wrench.and.screwdriver.fill", 0xe869},              // build
    {"gearshape.fill", 0xe8b8},                           // settings
    {"gearshape", 0xe8b9},                                // settings_applications
    {"network", 0xe8be},                                  // settings_ethernet
    {"flame.fill", 0xe80e},                               // whatshot
    {"lock.shield", 0xe32a},                              // security
    {"lock.shield.fill", 0xe63f},                         // enhanced_encryption
    {"waveform.path.ecg", 0xe6e1},                        // show_chart
    {"info.circle", 0xe88e},                              // info
    {"checkmark", 0xe5ca},                                // check
    {"antenna.radiowaves.left.and.right", 0xe8bf},        // settings_input_antenna
    {"lock.fill", 0xe897},                                // lock
    {"lock.open.fill", 0xe898},                           // lock_open
    {"arrow.triangle.branch", 0xe0b6},                    // call_split
    {"arrow.up.left.and.arrow.down.right", 0xe5d0},       // fullscreen
    {"sun.max.fill", 0xe430},                             // wb_sunny
    {"exclamationmark.triangle.fill", 0xe002},            // warning
    {"play.fill", 0xe037},                                // play_arrow
    {"stop.fill", 0xe047},                                // stop
    {"video.badge.waveform", 0xe04b},                     // videocam
    {"arrow.clockwise", 0xe5d5},                          // refresh
    {"display", 0xe30c},                                  // desktop_windows
    {"arrow.up.circle.fill", 0xe895},                     // launch
    {"power", 0xe8ac},                                    // power_settings_new
    {"trash.fill", 0xe872},                               // delete
    {"square.and.arrow.down.fill", 0xe161},               // save
    {"dot.radiowaves.left.and.right", 0xe1e2},            // wifi_tethering
    {"largecircle.fill.circle", 0xe837},                  // radio_button_checked
    {"circle", 0xe836},                                   // radio_button_unchecked
    {"film.fill", 0xe02c},                                // movie
    {"speedometer", 0xe9e4},                              // speed
    {"memorychip", 0xe322},                               // memory
    {"wifi.slash", 0xe648},                               // signal_wifi_off
    {"arrow.triangle.2.circlepath", 0xe627},              // sync
    {"shield.checkerboard", 0xe9e0},                      // shield
    {"square.and.arrow.up", 0xe2c6},                      // file_upload
    {"checkmark.shield.fill", 0xe8e8},                    // verified_user
    {"chevron.left.forwardslash.chevron.right", 0xe86f},  // code
    {"apple.logo", 0xe30a},                               // computer: the system this runs on
    {"arrow.down.circle.fill", 0xe884},                   // get_app
    {"arrow.clockwise.circle.fill", 0xe863},              // autorenew
    {"arrow.down.app", 0xe8d7},                           // system_update_alt
    {"rectangle.on.rectangle", 0xe3e0},                   // filter_none
    {"key.fill", 0xe0da},                                 // vpn_key
    {"bolt.fill", 0xe3e7},                                // flash_on
    {"rectangle.portrait.and.arrow.right", 0xe879},       // exit_to_app
    {"text.bubble.fill", 0xe0b7},                         // chat
    {"paperplane.fill", 0xe163},                          // send
};
// The count is taken here, where the array's full definition is visible. The header declares it
// without a bound, so other files must use tableSize rather than std::size.
const std::size_t IconGlyphs::tableSize = std::size(IconGlyphs::table);

QString IconGlyphs::loadFont(std::string_view path) {
    // addApplicationFont returns a negative id when the file cannot be loaded. The path is
    // converted with its explicit length, so a string_view that does not end in a NUL is still
    // read correctly.
    const int id = QFontDatabase::addApplicationFont(
        QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())));
    // A failed load skips the family query. A loaded file that declares no families is then
    // treated the same as a failed load.
    const QStringList families =
        id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
    if (families.isEmpty()) {
        // One log line is written per failed call. MainWindowScene::iconFontFamily caches the
        // result, so through that path it is written at most once per process.
        runtime::DiagLog::log("[UI] 無法載入圖示字型 " + std::string(path) +
                              "（請安裝 fonts-material-design-icons-iconfont）；圖示將不顯示");
        // An empty family is how callers learn of the failure; the constructor's fontLoaded flag
        // is derived from it.
        return {};
    }
    // A font file may declare several families; only the first is used.
    return families.front();
}

IconGlyphs::IconGlyphs(bool fontLoaded, QObject* parent)
    : QObject(parent), fontLoaded_(fontLoaded) {}

// Scans the table in order, so a duplicated name would resolve to its first entry. There is no
// font check here, so the code point is returned even when the font is missing.
QString IconGlyphs::glyphFor(std::string_view symbolName) {
    for (const auto& [name, codePoint] : table) {
        // Each code point fits in one UTF-16 unit, so the result is always a one-character string.
        if (name == symbolName)
            return QString(QChar(codePoint));
    }
    // An unknown name gives an empty string, which a QML Text shows as nothing.
    return {};
}

QString IconGlyphs::glyph(const QString& symbolName) const {
    // With no font loaded, every name gives an empty string, even one that is in the table.
    if (!fontLoaded_)
        return {};
    // The table's names are UTF-8 while QString is UTF-16, so the name is converted first. The
    // byte array is kept alive for as long as the view into it is used.
    const QByteArray utf8 = symbolName.toUtf8();
    return glyphFor(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

}  // namespace kalvora::ui
