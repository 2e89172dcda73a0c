// The window's parts on their own: the Qt main loop the controller runs on, the row-by-row
// list model, the icon table against the installed font, and a view that cannot load.
#include <QFontMetrics>
#include <QRawFont>
#include <QSignalSpy>
#include <QThread>
#include <atomic>
#include <thread>

#include "ui/IconGlyphs.hpp"
#include "ui/KeyedListModel.hpp"
#include "ui/MainWindowScene.hpp"
#include "ui/QtMainLoop.hpp"
#include "ui/UiFixture.hpp"

namespace kalvora::testing {
namespace {

// Spins the real event loop (the thing under test) until `done`, at most a few seconds.
bool runUntil(const std::function<bool()>& done) {
    // The done check runs before each wait, so an already true condition returns at once. Each
    // wait lasts at most 20 ms. After 5000 ms have passed, the result is false.
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 5000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// Needs only the environment, not the console or a window, so it skips exactly when UiTest would.
class QtLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!UiEnvironment::instance().ready())
            GTEST_SKIP() << UiEnvironment::instance().problem;
    }
};

TEST_F(QtLoop, TasksPostedFromAnyThreadRunInOrderOnTheGuiThread) {
    ui::QtMainLoop loop;
    std::vector<int> order;
    std::atomic<bool> wrongThread{false};
    QThread* gui = QThread::currentThread();
    // All 100 posts come from one other thread and finish before join(). The test therefore checks
    // that one thread's posting order is kept, and that each task runs on the GUI thread. Only the
    // GUI thread touches `order`.
    std::thread other([&] {
        for (int i = 0; i < 100; ++i) {
            loop.post([&, i] {
                if (QThread::currentThread() != gui)
                    wrongThread = true;
                order.push_back(i);
            });
        }
    });
    other.join();
    ASSERT_TRUE(runUntil([&] { return order.size() == 100; }));
    EXPECT_FALSE(wrongThread);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST_F(QtLoop, TimersFireOnceOrRepeatAndStopWhenCancelled) {
    ui::QtMainLoop loop;
    int once = 0, cancelledOnce = 0, ticks = 0;
    const double start = loop.now();
    double firedAt = 0;
    // The handle is kept so that it can be checked as inactive once it has fired.
    auto handle = loop.postAfter(0.05, [&] {
        ++once;
        firedAt = loop.now();
    });
    // Cancelled at once on the returned temporary, before any event processing.
    loop.postAfter(0.01, [&] { ++cancelledOnce; }).cancel();
    runtime::TimerHandle repeating;
    // The callback captures `repeating` by reference, so the third tick can cancel the very timer
    // it runs on. The handle is assigned before the loop can run any tick.
    repeating = loop.repeatEvery(0.01, [&] {
        if (++ticks == 3)
            repeating.cancel();
    });
    ASSERT_TRUE(runUntil([&] { return once == 1 && ticks >= 3; }));
    // Allows 5 ms of slack below the requested 0.05 s.
    EXPECT_GE(firedAt - start, 0.045);
    EXPECT_FALSE(handle.isActive());
    // Nothing more arrives: the cancelled task never ran and the repeating timer stopped at 3.
    const double settleUntil = loop.now() + 0.1;
    runUntil([&] { return loop.now() > settleUntil; });
    EXPECT_EQ(cancelledOnce, 0);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(once, 1);
}

TEST_F(QtLoop, DestroyingTheLoopDropsWhatHasNotRun) {
    int ran = 0;
    {
        ui::QtMainLoop loop;
        loop.post([&] { ++ran; });
        loop.postAfter(0.01, [&] { ++ran; });
    }
    // The loop is destroyed before any event was processed. Pumping for 50 ms then outlasts the 10
    // ms timer.
    QCoreApplication::processEvents();
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 50)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(ran, 0);
}

TEST(KeyedListModel, UpdatesTellViewsOnlyWhatChanged) {
    using Row = ui::KeyedListModel::Row;
    auto rows = [](std::initializer_list<std::pair<const char*, int>> list) {
        std::vector<Row> out;
        for (const auto& [key, value] : list)
            out.push_back({QString::fromLatin1(key), {value}});
        return out;
    };
    struct Case {
        const char* what;
        std::vector<Row> before, after;
        int removed, inserted, changed;
        bool reset;
    };
    const Case cases[] = {
        {"same rows", rows({{"a", 1}, {"b", 2}}), rows({{"a", 1}, {"b", 2}}), 0, 0, 0, false},
        {"one value", rows({{"a", 1}, {"b", 2}}), rows({{"a", 1}, {"b", 3}}), 0, 0, 1, false},
        {"appended", rows({{"a", 1}}), rows({{"a", 1}, {"b", 2}, {"c", 3}}), 0, 2, 0, false},
        {"prepended", rows({{"b", 2}}), rows({{"a", 1}, {"b", 2}}), 0, 1, 0, false},
        {"middle removed", rows({{"a", 1}, {"b", 2}, {"c", 3}}), rows({{"a", 1}, {"c", 3}}), 1, 0,
         0, false},
        {"log scrolled", rows({{"1", 1}, {"2", 2}, {"3", 3}}), rows({{"2", 2}, {"3", 3}, {"4", 4}}),
         1, 1, 0, false},
        {"reordered", rows({{"a", 1}, {"b", 2}}), rows({{"b", 2}, {"a", 1}}), 0, 0, 0, true},
        {"duplicate keys", rows({{"a", 1}}), rows({{"a", 1}, {"a", 2}}), 0, 0, 0, true},
    };
    for (const auto& c : cases) {
        ui::KeyedListModel model({QStringLiteral("value")});
        model.update(c.before);
        // The spy attaches after the first update, so only the second update's reset is counted.
        // For "log scrolled", key 1 leaves the front and 4 is appended, giving one removal and one
        // insertion. Reordered or duplicated keys are reported as a reset instead.
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        model.update(c.after);
        EXPECT_EQ(model.lastUpdate().removed, c.removed) << c.what;
        EXPECT_EQ(model.lastUpdate().inserted, c.inserted) << c.what;
        EXPECT_EQ(model.lastUpdate().changed, c.changed) << c.what;
        EXPECT_EQ(model.lastUpdate().reset, c.reset) << c.what;
        EXPECT_EQ(resets.count(), c.reset ? 1 : 0) << c.what;
        EXPECT_EQ(model.rows(), c.after) << c.what;
    }
}

TEST_F(QtLoop, EverySymbolHasAGlyphInTheInstalledIconFont) {
    const QString family = ui::MainWindowScene::iconFontFamily();
    // Skips rather than fails when the icon font family is empty.
    if (family.isEmpty())
        GTEST_SKIP() << "fonts-material-design-icons-iconfont is not installed";
    const QRawFont font(QString::fromLatin1(ui::IconGlyphs::fontPath.data()), 24);
    ASSERT_TRUE(font.isValid());
    // Every entry of the table must map to a code point the font file actually contains.
    for (std::size_t i = 0; i < ui::IconGlyphs::tableSize; ++i) {
        const auto& [name, codePoint] = ui::IconGlyphs::table[i];
        EXPECT_TRUE(font.supportsCharacter(static_cast<uint>(codePoint))) << name;
    }
    ui::IconGlyphs icons(true);
    EXPECT_EQ(icons.glyph(QStringLiteral("lock.fill")), QString(QChar(0xe897)));
    EXPECT_TRUE(icons.glyph(QStringLiteral("no.such.symbol")).isEmpty());
    EXPECT_TRUE(ui::IconGlyphs(false).glyph(QStringLiteral("lock.fill")).isEmpty());
    // A missing font file is reported, not fatal.
    EXPECT_TRUE(ui::IconGlyphs::loadFont("/nonexistent/icons.ttf").isEmpty());
}

// Reuses UiTest, so a controller and settings exist for the scene under test.
class SceneLoad : public UiTest {};

TEST_F(SceneLoad, AViewThatCannotLoadIsAnErrorNotABlankWindow) {
    ui::MainWindowScene broken({controller, settings, loop, [] {}});
    const auto error = broken.load(QStringLiteral("qrc:/kalvora/NoSuchView.qml"));
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->contains(QStringLiteral("NoSuchView.qml"))) << error->toStdString();
    EXPECT_EQ(broken.window(), nullptr);
    // Throws away the messages logged by the failed load.
    qmlMessages();
}

}  // namespace
}  // namespace kalvora::testing
