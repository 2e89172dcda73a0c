// The broadcast viewer with a picture from the real encoder and decoder: letterboxed to the
// student's screen with black bars, colours as the teacher's screen had them (both drawing
// paths), the stall line over it, Escape and close requests ignored, stale pictures dropped.
#include <QPainter>
#include <QTest>
#include <QWindow>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "capture/H264Decoder.hpp"
#include "capture/H264Encoder.hpp"
#include "ui/student/PictureSlot.hpp"
#include "ui/student/PictureView.hpp"
#include "ui/student/StudentTheme.hpp"
#include "ui/student/StudentUiFixture.hpp"

namespace kalvora::testing {

namespace {

// What a teacher's screen might show: saturated colour bars over a grey ramp and a dark block
// with light text-like stripes, 16:9.
QImage teacherScreen() {
    QImage image(640, 360, QImage::Format_RGB32);
    QPainter painter(&image);
    const QColor bars[] = {Qt::white,   Qt::yellow, Qt::cyan, Qt::green,
                           Qt::magenta, Qt::red,    Qt::blue, QColor(30, 30, 30)};
    for (int i = 0; i < 8; ++i)
        painter.fillRect(i * 80, 0, 80, 200, bars[i]);
    QLinearGradient ramp(0, 0, 640, 0);
    ramp.setColorAt(0, Qt::black);
    ramp.setColorAt(1, Qt::white);
    painter.fillRect(0, 200, 640, 100, ramp);
    painter.fillRect(0, 300, 640, 60, QColor(20, 40, 90));
    for (int x = 40; x < 600; x += 24)
        painter.fillRect(x, 320, 12, 20, QColor(230, 230, 230));
    painter.end();
    return image;
}

struct Encoded {
    runtime::Bytes payload;
    std::optional<runtime::Bytes> sps;
    std::optional<runtime::Bytes> pps;
};

// One keyframe of `image` from the H.264 encoder the teacher's broadcast uses.
std::optional<Encoded> encode(const QImage& image) {
    capture::H264EncoderOptions options;
    options.allowHardware = false;
    capture::H264Encoder encoder(options);
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<Encoded> result;
    if (!encoder.start(image.width(), image.height(), 30, 8'000'000,
                       [&](runtime::Bytes payload, bool, std::optional<runtime::Bytes> sps,
                           std::optional<runtime::Bytes> pps, double) {
                           std::lock_guard lock(mutex);
                           if (!result)
                               result = Encoded{std::move(payload), std::move(sps), std::move(pps)};
                           arrived.notify_all();
                       })) {
        return std::nullopt;
    }
    capture::RawFrame frame;
    frame.width = image.width();
    frame.height = image.height();
    frame.format = capture::PixelFormat::bgra;
    frame.planes[0] = image.constBits();
    frame.strides[0] = static_cast<int>(image.bytesPerLine());
    if (!encoder.encode(frame, 0.0))
        return std::nullopt;
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(10), [&] { return result.has_value(); });
    auto out = std::move(result);
    lock.unlock();
    encoder.stop();
    return out;
}

// Mean absolute difference per channel over `area` of `shot` against `expected` (same size as
// the area).
double meanError(const QImage& shot, QRect area, const QImage& expected) {
    double total = 0;
    for (int y = 0; y < area.height(); ++y) {
        for (int x = 0; x < area.width(); ++x) {
            const QRgb a = shot.pixel(area.x() + x, area.y() + y);
            const QRgb b = expected.pixel(x, y);
            total += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
                     std::abs(qBlue(a) - qBlue(b));
        }
    }
    return total / (3.0 * area.width() * area.height());
}

bool allBlack(const QImage& shot, QRect area) {
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (!near(shot.pixel(x, y), qRgb(0, 0, 0), 2))
                return false;
        }
    }
    return true;
}

}  // namespace

class StudentViewerTest : public StudentUiTest, public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        StudentUiTest::SetUp();
        // Xvfb's GL is Mesa on the CPU, where the viewer would choose its software path itself.
        qputenv(ui::QtStudentScreen::rendererVariable,
                std::string(GetParam()) == "software" ? "software" : "opengl");
    }
    void TearDown() override {
        qunsetenv(ui::QtStudentScreen::rendererVariable);
        StudentUiTest::TearDown();
    }
};

TEST_P(StudentViewerTest, ShowsTheTeachersScreenLetterboxedWithTheStallLineOverIt) {
    const QImage source = teacherScreen();
    const auto encoded = encode(source);
    ASSERT_TRUE(encoded.has_value()) << "the encoder gave no keyframe";

    screen->openViewer();
    settle();
    ASSERT_NE(screen->viewer(), nullptr);
    EXPECT_EQ(screen->viewer()->rendererName().toStdString(), GetParam());

    capture::H264Decoder decoder;
    std::optional<runtime::ByteView> sps, pps;
    if (encoded->sps)
        sps = runtime::ByteView(*encoded->sps);
    if (encoded->pps)
        pps = runtime::ByteView(*encoded->pps);
    const auto decoded = decoder.decode(
        encoded->payload, sps, pps,
        [&](const capture::DecodedPicture& picture) { screen->showPicture(picture); });
    ASSERT_EQ(decoded.pictures, 1);
    ASSERT_TRUE(waitFor([&] { return screen->viewer()->pictureDrawn(); }));

    // 640x360 on 1280x800: scaled twice, bars of 40 rows above and below.
    const QRect picture = ui::letterbox(source.size(), QSize(server().width(), server().height()));
    ASSERT_EQ(picture, QRect(0, 40, 1280, 720));
    const QImage shown = rootShot();
    keep(shown, std::string("viewer-") + GetParam());
    if (std::string(GetParam()) == "OpenGL")
        keep(shown, "viewer");
    EXPECT_TRUE(allBlack(shown, QRect(0, 0, 1280, 40)));
    EXPECT_TRUE(allBlack(shown, QRect(0, 760, 1280, 40)));
    const QImage expected =
        source.scaled(picture.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    EXPECT_LT(meanError(shown, picture, expected), 6.0);
    // Each colour bar's middle within what 4:2:0 and the encoder's quantiser allow.
    for (int i = 0; i < 8; ++i) {
        const QPoint at(picture.x() + (i * 80 + 40) * 2, picture.y() + 100 * 2);
        EXPECT_TRUE(near(shown.pixel(at), expected.pixel(at - picture.topLeft()), 12))
            << "bar " << i << ": #" << std::hex << shown.pixel(at) << " for #"
            << expected.pixel(at - picture.topLeft());
    }

    // The stream stalls: a status line near the bottom, over the picture only there.
    screen->setViewerStatus("畫面暫停，正在等待老師的畫面…");
    const QRect statusArea(320, 600, 640, 200);
    QImage stalled;
    EXPECT_TRUE(waitFor(
        [&] {
            stalled = rootShot();
            return meanError(stalled, statusArea, shown.copy(statusArea)) > 5.0;
        },
        3000))
        << "no status line over the picture";
    keep(stalled, std::string("viewer-stalled-") + GetParam());
    // The line reads as the same text drawn by QPainter on the CPU would (garbled glyphs from a
    // GL state the painter did not expect would not).
    QImage reference = shown.copy();
    {
        QPainter painter(&reference);
        ui::PictureView::paintStatus(painter, reference.rect(),
                                     QStringLiteral("畫面暫停，正在等待老師的畫面…"));
    }
    EXPECT_LT(meanError(stalled, statusArea, reference.copy(statusArea)), 1.2);
    EXPECT_LT(meanError(stalled, QRect(0, 0, 1280, 400), shown.copy(0, 0, 1280, 400)), 0.5);

    screen->setViewerStatus("");
    EXPECT_TRUE(
        waitFor([&] { return meanError(rootShot(), QRect(0, 0, 1280, 800), shown) < 0.5; }, 3000))
        << "the status line stayed";

    // Escape and a close request (Alt+F4 from a window manager) leave it up.
    QWindow* window = screen->viewer()->window();
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_FALSE(window->close());
    settle();
    EXPECT_TRUE(window->isVisible());

    screen->closeViewer();
    settle();
    EXPECT_EQ(screen->viewer(), nullptr);
    EXPECT_GT(meanError(rootShot(), picture, expected), 30.0) << "the picture stayed on screen";
}

TEST_P(StudentViewerTest, APictureOfAnotherSizeIsFittedAfresh) {
    // The teacher switches from a 16:9 screen to a 4:3 one mid-broadcast.
    FlatPicture wide(64, 36, 63, 102, 240);    // red
    FlatPicture narrow(48, 36, 32, 240, 118);  // blue
    screen->openViewer();
    screen->showPicture(wide.picture);
    ASSERT_TRUE(waitFor([&] { return screen->viewer() && screen->viewer()->pictureDrawn(); }));
    QImage shot = rootShot();
    EXPECT_TRUE(near(shot.pixel(640, 20), qRgb(0, 0, 0), 2));  // bar above
    EXPECT_TRUE(near(shot.pixel(50, 400), qRgb(255, 0, 0), 10));

    const auto drawn = screen->viewer()->picturesDrawn();
    screen->showPicture(narrow.picture);
    ASSERT_TRUE(waitFor([&] { return screen->viewer()->picturesDrawn() > drawn; }));
    shot = rootShot();
    EXPECT_TRUE(near(shot.pixel(640, 20), qRgb(0, 0, 255), 10))
        << "#" << std::hex << shot.pixel(640, 20);
    EXPECT_TRUE(near(shot.pixel(50, 400), qRgb(0, 0, 0), 2));    // bar on the left
    EXPECT_TRUE(near(shot.pixel(1230, 400), qRgb(0, 0, 0), 2));  // and on the right
}

INSTANTIATE_TEST_SUITE_P(Renderers, StudentViewerTest, ::testing::Values("OpenGL", "software"),
                         [](const ::testing::TestParamInfo<const char*>& renderer) {
                             return std::string(renderer.param);
                         });

using StudentViewerPictures = StudentUiTest;

TEST_F(StudentViewerPictures, PicturesTheViewerHasNotTakenYetAreReplacedByTheNewest) {
    screen->openViewer();
    settle();
    // Xvfb's OpenGL is Mesa rasterising on the CPU: left to itself the viewer converts with
    // swscale instead, which costs far less there.
    ASSERT_NE(screen->viewer(), nullptr);
    EXPECT_EQ(screen->viewer()->rendererName(), QStringLiteral("software"));
    // BT.709 limited range: pure red, green, blue.
    FlatPicture red(320, 180, 63, 102, 240);
    FlatPicture green(320, 180, 173, 42, 26);
    FlatPicture blue(320, 180, 32, 240, 118);
    // All three arrive before the GUI thread runs: only the last is shown.
    screen->showPicture(red.picture);
    screen->showPicture(green.picture);
    screen->showPicture(blue.picture);
    EXPECT_EQ(screen->picturesDropped(), 2u);
    ASSERT_TRUE(waitFor([&] { return screen->viewer()->pictureDrawn(); }));
    const QImage shown = rootShot();
    EXPECT_TRUE(near(shown.pixel(640, 400), qRgb(0, 0, 255), 10))
        << "#" << std::hex << shown.pixel(640, 400);

    // After the viewer closed, a late picture is let go of.
    screen->closeViewer();
    screen->showPicture(red.picture);
    settle();
    EXPECT_EQ(screen->viewer(), nullptr);
}

// With two monitors the teacher's picture fills the primary one and the other is darkened, not
// left free for other work; a monitor that comes during the broadcast is covered too.
TEST_F(StudentViewerPictures, ASecondScreenIsDarkenedWhileTheViewerIsOpen) {
    const int half = server().width() / 2;
    server().setMonitor("LEFT", 0, 0, half, server().height(), true, true);
    server().setMonitor("RIGHT", half, 0, server().width() - half, server().height(), false);
    if (!waitFor([] { return QGuiApplication::screens().size() == 2; }, 3000))
        GTEST_SKIP() << "Qt reports " << QGuiApplication::screens().size()
                     << " screen(s) for two RandR monitors on this X server";
    const xcb_window_t other = server().createWindow(half, 0, server().width() - half,
                                                     server().height(), 0x20c040);
    FlatPicture blue(320, 180, 32, 240, 118);
    screen->openViewer();
    screen->showPicture(blue.picture);
    ASSERT_TRUE(waitFor([&] { return screen->viewer() && screen->viewer()->pictureDrawn(); }));
    ASSERT_TRUE(waitFor([&] { return screen->viewerCovers() == 1; }));
    settle();
    const QImage shown = rootShot();
    keep(shown, "viewer-two-screens");
    EXPECT_TRUE(near(shown.pixel(half / 2, server().height() / 2), qRgb(0, 0, 255), 10));
    const QRgb right = shown.pixel(half + (server().width() - half) / 4, server().height() / 4);
    EXPECT_TRUE(near(right, ui::StudentTheme::background().rgb(), 8)) << "#" << std::hex << right;

    screen->closeViewer();
    settle();
    EXPECT_EQ(screen->viewerCovers(), 0u);
    EXPECT_TRUE(near(rootShot().pixel(half + 40, 40), 0x20c040, 8));
    server().destroyWindow(other);
}

TEST(StudentViewerGeometry, LetterboxKeepsTheAspectRatioCentred) {
    struct Case {
        QSize picture;
        QSize area;
        QRect expected;
    };
    const Case cases[] = {
        {{640, 360}, {1280, 800}, {0, 40, 1280, 720}},      // wider: bars above and below
        {{1024, 768}, {1920, 1080}, {240, 0, 1440, 1080}},  // narrower: bars left and right
        {{1920, 1080}, {1920, 1080}, {0, 0, 1920, 1080}},   // same shape: no bars
        {{0, 0}, {1920, 1080}, {}},                         // nothing decoded yet
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ui::letterbox(c.picture, c.area), c.expected)
            << c.picture.width() << "x" << c.picture.height();
    }
}

}  // namespace kalvora::testing
