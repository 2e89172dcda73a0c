#pragma once

#include <QOpenGLFunctions>
#include <QOpenGLWindow>
#include <array>
#include <memory>

#include "ui/student/PictureView.hpp"

class QOpenGLShaderProgram;

namespace kalvora::ui {

// The viewer drawn by the GPU: the three planes go up as 8-bit textures and a fragment shader
// converts BT.709 limited-range Y'CbCr (what our encoder tags its stream with) to RGB while
// scaling, so the CPU never touches a pixel after the one copy out of the decoder.
// If the shader cannot be built, failed() is raised once and nothing is drawn; the owner then
// replaces the window with the software one.
class GlPictureWindow : public QOpenGLWindow, public PictureView, protected QOpenGLFunctions {
    Q_OBJECT

  public:
    GlPictureWindow();
    ~GlPictureWindow() override;

    QWindow* window() override { return this; }
    std::unique_ptr<YuvPicture> setPicture(std::unique_ptr<YuvPicture> picture) override;
    void setStatus(const QString& text) override;
    QString rendererName() const override { return QStringLiteral("OpenGL"); }
    bool pictureDrawn() const override { return drawn_; }
    std::uint64_t picturesDrawn() const override { return drawnCount_; }
    // Why the GL path could not start; empty while it works.
    QString problem() const { return problem_; }

  Q_SIGNALS:
    void failed(const QString& reason);

  protected:
    void initializeGL() override;
    void paintGL() override;
    bool event(QEvent* event) override;

  private:
    void fail(const QString& reason);
    void upload();

    std::unique_ptr<QOpenGLShaderProgram> program_;
    std::array<unsigned int, 3> textures_{};
    QSize textureSize_;
    std::unique_ptr<YuvPicture> picture_;
    bool uploaded_ = false;
    bool drawn_ = false;
    std::uint64_t drawnCount_ = 0;
    QString status_;
    QString problem_;
};

}  // namespace kalvora::ui
