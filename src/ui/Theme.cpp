/*
 * Keeps the icon family; every colour comes from member initialisers.
 */
#include "ui/Theme.hpp"

namespace kalvora::ui {

Theme::Theme(QString iconFontFamily, QObject* parent)
    : QObject(parent), iconFont_(std::move(iconFontFamily)) {}

}  // namespace kalvora::ui
