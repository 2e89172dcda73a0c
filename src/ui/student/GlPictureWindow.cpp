/*
 * Shows a YUV picture in an OpenGL window. Each plane goes into its own one-byte texture, the
 * fragment shader turns the three into RGB, and the quad is drawn letterboxed over black. A status
 * text can be painted on top with QPainter. setPicture swaps the picture and marks it not
 * uploaded; the next paintGL uploads it before drawing. Setup failures are reported through a
 * single failed signal, sent from the event loop.
 */
#include "ui/student/GlPictureWindow.hpp"

#include <QOpenGLContext>
#include <QOpenGLShaderProgram>
#include <QPainter>
#include <QTimer>

namespace kalvora::ui {

namespace {

constexpr const char* vertexShader = R"(
attribute vec2 position;
attribute vec2 texCoord;
varying vec2 v_texCoord;
void main() {
    v_texCoord = texCoord;
    gl_Position = vec4(position, 0.0, 1.0);
}
)";

// BT.709, limited range: Y' spans 16–235 and Cb/Cr 16–240 around 128. The same matrix the
// encoder's BGRA → NV12 conversion uses, inverted.
constexpr const char* fragmentShader = R"(
#ifdef GL_ES
precision mediump float;
#endif
varying vec2 v_texCoord;
uniform sampler2D planeY;
uniform sampler2D planeCb;
uniform sampler2D planeCr;
void main() {
    float y = (texture2D(planeY, v_texCoord).r - 16.0 / 255.0) * (255.0 / 219.0);
    float cb = (texture2D(planeCb, v_texCoord).r - 128.0 / 255.0) * (255.0 / 224.0);
    float cr = (texture2D(planeCr, v_texCoord).r - 128.0 / 255.0) * (255.0 / 224.0);
    vec3 rgb = vec3(y + 1.5748 * cr, y - 0.1873 * cb - 0.4681 * cr, y + 1.8556 * cb);
    gl_FragColor = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
)";

// A quad over the whole viewport as a triangle strip; texture row 0 is the picture's top.
constexpr GLfloat quadPositions[] = {-1, -1, 1, -1, -1, 1, 1, 1};
// Texture coordinate (0,1) sits at the bottom left, so picture row 0 (t=0) lands at the top of the
// viewport.
constexpr GLfloat quadTexCoords[] = {0, 1, 1, 1, 0, 0, 1, 0};

}  // namespace

// NoPartialUpdate fits paintGL, which clears and redraws the whole frame each time.
GlPictureWindow::GlPictureWindow() : QOpenGLWindow(QOpenGLWindow::NoPartialUpdate) {
    PictureView::prepare(*this);
}

GlPictureWindow::~GlPictureWindow() {
    // Only when GL was set up and textures exist; the context is made current because deleting
    // textures and the program acts on it.
    if (context() != nullptr && textures_[0] != 0) {
        makeCurrent();
        glDeleteTextures(3, textures_.data());
        program_.reset();
        doneCurrent();
    }
}

std::unique_ptr<YuvPicture> GlPictureWindow::setPicture(std::unique_ptr<YuvPicture> picture) {
    // The old picture goes back to the caller. Clearing uploaded_ forces the next paint to upload,
    // and clearing drawn_ lets drawnCount_ count this picture once.
    auto previous = std::exchange(picture_, std::move(picture));
    uploaded_ = false;
    drawn_ = false;
    update();
    return previous;
}

void GlPictureWindow::setStatus(const QString& text) {
    // Unchanged text triggers no repaint.
    if (status_ == text)
        return;
    status_ = text;
    update();
}

bool GlPictureWindow::event(QEvent* event) {
    // A refused event is ignored but reported as handled, so QOpenGLWindow does not act on it.
    if (PictureView::refuses(*event)) {
        event->ignore();
        return true;
    }
    return QOpenGLWindow::event(event);
}

void GlPictureWindow::fail(const QString& reason) {
    // The first reason wins; later failures add no second signal.
    if (!problem_.isEmpty())
        return;
    problem_ = reason;
    // Not from inside initializeGL/paintGL: the owner destroys this window in response.
    QTimer::singleShot(0, this, [this] { Q_EMIT failed(problem_); });
}

void GlPictureWindow::initializeGL() {
    initializeOpenGLFunctions();
    program_ = std::make_unique<QOpenGLShaderProgram>();
    bool built = program_->addShaderFromSourceCode(QOpenGLShader::Vertex, vertexShader) &&
                 program_->addShaderFromSourceCode(QOpenGLShader::Fragment, fragmentShader);
    if (built) {
        // Bound before linking, so locations 0 and 1 match the attribute indices paintGL enables.
        program_->bindAttributeLocation("position", 0);
        program_->bindAttributeLocation("texCoord", 1);
        built = program_->link();
    }
    if (!built) {
        // problem_ is now set, so paintGL only clears to black.
        fail(QStringLiteral("著色器無法建立：") + program_->log().trimmed());
        return;
    }
    glGenTextures(3, textures_.data());
    for (const unsigned int texture : textures_) {
        glBindTexture(GL_TEXTURE_2D, texture);
        // Linear filtering smooths scaling and stretches the smaller chroma planes over the quad;
        // clamping keeps edge texels from wrapping.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    // Any pending GL error counts as a failure, and drawing stops from then on.
    if (glGetError() != GL_NO_ERROR)
        fail(QStringLiteral("無法建立材質"));
}

void GlPictureWindow::upload() {
    const QSize size(picture_->width, picture_->height);
    const std::array<QSize, 3> planeSizes{size,
                                          QSize(picture_->chromaWidth(), picture_->chromaHeight()),
                                          QSize(picture_->chromaWidth(), picture_->chromaHeight())};
    const std::array<const std::uint8_t*, 3> planes{picture_->y.data(), picture_->cb.data(),
                                                    picture_->cr.data()};
    // Planes are tightly packed; luminance textures hold one byte a texel on every GL flavour
    // (desktop compatibility and ES 2/3).
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Only the luma size is compared. A change reallocates all three textures with glTexImage2D;
    // otherwise glTexSubImage2D updates them in place.
    const bool resized = textureSize_ != size;
    for (int i = 0; i < 3; ++i) {
        glBindTexture(GL_TEXTURE_2D, textures_[i]);
        if (resized) {
            // GL_LUMINANCE puts each byte in the red channel that the shader reads.
            glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, planeSizes[i].width(),
                         planeSizes[i].height(), 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, planes[i]);
        } else {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, planeSizes[i].width(), planeSizes[i].height(),
                            GL_LUMINANCE, GL_UNSIGNED_BYTE, planes[i]);
        }
    }
    // Back to GL's default: QPainter's engine uploads its glyph cache with it.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    textureSize_ = size;
    uploaded_ = true;
}

void GlPictureWindow::paintGL() {
    const qreal ratio = devicePixelRatio();
    // size() is in device-independent pixels: 800×600 at ratio 2 gives a 1600×1200 framebuffer.
    const QSize pixels = size() * ratio;
    glViewport(0, 0, pixels.width(), pixels.height());
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // Draws only with a picture, no failure and created textures; otherwise only the clear and the
    // status remain.
    if (picture_ && problem_.isEmpty() && textures_[0] != 0) {
        if (!uploaded_)
            upload();
        // Flipping the rectangle's y for GL: a height of 1200 and a target at y 100 of height 1000
        // gives a GL y of 1200 − 100 − 1000 = 100.
        const QRect target = letterbox(QSize(picture_->width, picture_->height), pixels);
        // GL's viewport origin is the bottom left corner.
        glViewport(target.x(), pixels.height() - target.y() - target.height(), target.width(),
                   target.height());
        program_->bind();
        for (int i = 0; i < 3; ++i) {
            // Units 0 to 2 match the sampler uniforms set just below.
            glActiveTexture(GL_TEXTURE0 + i);
            glBindTexture(GL_TEXTURE_2D, textures_[i]);
        }
        program_->setUniformValue("planeY", 0);
        program_->setUniformValue("planeCb", 1);
        program_->setUniformValue("planeCr", 2);
        program_->enableAttributeArray(0);
        program_->enableAttributeArray(1);
        program_->setAttributeArray(0, GL_FLOAT, quadPositions, 2);
        program_->setAttributeArray(1, GL_FLOAT, quadTexCoords, 2);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        program_->disableAttributeArray(0);
        program_->disableAttributeArray(1);
        program_->release();
        // Unit 0 and the full viewport are restored so the QPainter overlay covers the whole
        // window.
        glActiveTexture(GL_TEXTURE0);
        glViewport(0, 0, pixels.width(), pixels.height());
        // drawnCount_ grows once for each picture that is shown; repaints of the same picture add
        // nothing.
        if (!drawn_)
            ++drawnCount_;
        drawn_ = true;
    }
    // The status is drawn over the picture or over black, whether or not a picture was drawn.
    if (!status_.isEmpty()) {
        QPainter painter(this);
        PictureView::paintStatus(painter, QRect(QPoint(0, 0), size()), status_);
    }
}

}  // namespace kalvora::ui
