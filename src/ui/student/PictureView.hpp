#pragma once

#include <QString>
#include <cstdint>
#include <memory>

#include "ui/student/PictureSlot.hpp"

class QEvent;
class QPainter;
class QRect;
class QWindow;

namespace kalvora::ui {

// The broadcast viewer's window, whichever way it draws: full screen on the primary screen,
// above other windows, each picture letterboxed with black bars, the status line over it.
// Neither Escape, Alt+F4 nor a close request ends it; the teacher's broadcast decides.
// GUI thread only.
class PictureView {
  public:
    virtual ~PictureView() = default;
    virtual QWindow* window() = 0;
    // Shows `picture`; returns the storage of the one it replaces, for reuse.
    virtual std::unique_ptr<YuvPicture> setPicture(std::unique_ptr<YuvPicture> picture) = 0;
    virtual void setStatus(const QString& text) = 0;
    // "OpenGL" or "software", for the log and tests.
    virtual QString rendererName() const = 0;
    // Whether a picture has been drawn since the last setPicture (tests wait for it).
    virtual bool pictureDrawn() const = 0;
    // Pictures drawn at least once since the window opened (a benchmark's frame rate).
    virtual std::uint64_t picturesDrawn() const = 0;

    // The window flags, screen and geometry every viewer window gets before it is shown.
    static void prepare(QWindow& window);
    // Whether the viewer swallows `event` (close requests and keys).
    static bool refuses(const QEvent& event);
    // The status line: a dark rounded box with the text, centred near the bottom of `area`.
    static void paintStatus(QPainter& painter, const QRect& area, const QString& text);
};

}  // namespace kalvora::ui
