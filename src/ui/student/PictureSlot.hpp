#pragma once

#include <QRect>
#include <QSize>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kalvora::capture {
struct DecodedPicture;
}

namespace kalvora::ui {

// A decoded 4:2:0 picture copied out of the decoder's buffers: three tightly packed planes
// (stride = plane width), so a texture upload needs no row length and a worker thread never
// touches the decoder's memory after the call that lent it.
struct YuvPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> y;
    std::vector<std::uint8_t> cb;
    std::vector<std::uint8_t> cr;

    int chromaWidth() const { return (width + 1) / 2; }
    int chromaHeight() const { return (height + 1) / 2; }
    // Copies the picture's planes (reusing this picture's storage when the size is unchanged).
    void copyFrom(const capture::DecodedPicture& picture);
};

// Hands the newest picture from the decoding thread to the GUI thread. A picture the GUI has not
// taken yet is replaced, not queued: a viewer that falls behind shows the latest picture instead
// of a growing delay. Storage of shown pictures comes back through recycle(), so a steady stream
// allocates nothing. Thread-safe.
class PictureSlot {
  public:
    // Copies the picture in; true when the slot was empty, i.e. the GUI thread needs a wake-up
    // (otherwise one is already on its way and will take this newer picture).
    bool put(const capture::DecodedPicture& picture);
    std::unique_ptr<YuvPicture> take();
    void recycle(std::unique_ptr<YuvPicture> picture);
    // Pictures replaced before the GUI took them.
    std::uint64_t dropped() const;

  private:
    mutable std::mutex mutex_;  // guards every member below
    std::unique_ptr<YuvPicture> pending_;
    std::unique_ptr<YuvPicture> spare_;
    std::uint64_t dropped_ = 0;
};

// Where a picture of `picture` size sits on an area of `area` size: as large as fits with its
// aspect ratio kept, centred, the rest left for black bars.
QRect letterbox(QSize picture, QSize area);

}  // namespace kalvora::ui
