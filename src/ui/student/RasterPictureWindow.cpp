/*
 * Shows the newest broadcast picture using only the CPU. setPicture swaps in a YUV 4:2:0 picture,
 * drops the old conversion and asks for a repaint. paintEvent then converts the picture with
 * libswscale into a 32-bit image at its letterboxed size. That image is reused until a new picture
 * arrives or a resize moves the fitted rectangle. The scaler context is kept between pictures and
 * passed back to sws_getCachedContext, which builds a new one only when sizes or formats change.
 */
#include "ui/student/RasterPictureWindow.hpp"

#include <QPainter>

extern "C" {
#include <libswscale/swscale.h>
}

namespace kalvora::ui {

RasterPictureWindow::RasterPictureWindow() {
    PictureView::prepare(*this);
}

RasterPictureWindow::~RasterPictureWindow() {
    sws_freeContext(scaler_);
}

std::unique_ptr<YuvPicture> RasterPictureWindow::setPicture(std::unique_ptr<YuvPicture> picture) {
    // The old picture goes back to the caller instead of being freed here. The cached image was
    // made from it, so it is cleared, and drawn_ resets until the new picture is actually painted.
    auto previous = std::exchange(picture_, std::move(picture));
    converted_ = QImage();
    drawn_ = false;
    update();
    return previous;
}

void RasterPictureWindow::setStatus(const QString& text) {
    if (status_ == text)
        return;
    status_ = text;
    update();
}

bool RasterPictureWindow::event(QEvent* event) {
    if (PictureView::refuses(*event)) {
        event->ignore();
        return true;
    }
    return QRasterWindow::event(event);
}

void RasterPictureWindow::convert() {
    target_ = letterbox(QSize(picture_->width, picture_->height), size());
    if (target_.isEmpty())
        return;
    scaler_ = sws_getCachedContext(scaler_, picture_->width, picture_->height, AV_PIX_FMT_YUV420P,
                                   target_.width(), target_.height(), AV_PIX_FMT_BGRA, SWS_BILINEAR,
                                   nullptr, nullptr, nullptr);
    if (scaler_ == nullptr)
        return;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Source range 0 is limited range and destination range 1 is full range. Brightness is 0, and
    // contrast and saturation are 1<<16, the fixed-point 1.0, so the output uses the whole 0–255
    // scale.
    sws_setColorspaceDetails(scaler_, bt709, 0, bt709, 1, 0, 1 << 16, 1 << 16);
    QImage image(target_.size(), QImage::Format_RGB32);
    const std::uint8_t* source[4] = {picture_->y.data(), picture_->cb.data(), picture_->cr.data(),
                                     nullptr};
    // Strides equal the plane widths, so each plane is read as tightly packed rows.
    const int sourceStrides[4] = {picture_->width, picture_->chromaWidth(), picture_->chromaWidth(),
                                  0};
    std::uint8_t* destination[4] = {image.bits(), nullptr, nullptr, nullptr};
    const int destinationStrides[4] = {static_cast<int>(image.bytesPerLine()), 0, 0, 0};
    // If the scale fails, nothing replaces converted_.
    if (sws_scale(scaler_, source, sourceStrides, 0, picture_->height, destination,
                  destinationStrides) > 0) {
        converted_ = std::move(image);
    }
}

void RasterPictureWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(QRect(QPoint(0, 0), size()), Qt::black);
    if (picture_) {
        // Converts again only for a new picture or when a resize changed the letterboxed
        // rectangle; other repaints draw the cached image.
        if (converted_.isNull() ||
            target_ != letterbox(QSize(picture_->width, picture_->height), size())) {
            convert();
        }
        if (!converted_.isNull()) {
            painter.drawImage(target_.topLeft(), converted_);
            // drawnCount_ counts each picture once, however often it is repainted.
            if (!drawn_)
                ++drawnCount_;
            drawn_ = true;
        }
    }
    PictureView::paintStatus(painter, QRect(QPoint(0, 0), size()), status_);
}

}  // namespace kalvora::ui
