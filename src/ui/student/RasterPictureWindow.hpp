#pragma once

#include <QImage>
#include <QRasterWindow>
#include <memory>

#include "ui/student/PictureView.hpp"

struct SwsContext;

namespace kalvora::ui {

// The viewer without a GPU path: libswscale converts (BT.709 limited range, as our encoder tags
// the stream) and scales each picture to its letterboxed size on the CPU. Used only when no
// OpenGL context can be made or its shader fails.
class RasterPictureWindow : public QRasterWindow, public PictureView {
    Q_OBJECT

  public:
    RasterPictureWindow();
    ~RasterPictureWindow() override;

    QWindow* window() override { return this; }
    std::unique_ptr<YuvPicture> setPicture(std::unique_ptr<YuvPicture> picture) override;
    void setStatus(const QString& text) override;
    QString rendererName() const override { return QStringLiteral("software"); }
    bool pictureDrawn() const override { return drawn_; }
    std::uint64_t picturesDrawn() const override { return drawnCount_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

  private:
    // Converts the held picture for the window's current size.
    void convert();

    std::unique_ptr<YuvPicture> picture_;
    QImage converted_;
    QRect target_;
    SwsContext* scaler_ = nullptr;
    bool drawn_ = false;
    std::uint64_t drawnCount_ = 0;
    QString status_;
};

}  // namespace kalvora::ui
