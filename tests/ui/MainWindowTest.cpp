// The window as a teacher meets it: it loads cleanly, its layout rules hold, and the studio tab
// shows the class in each state the controller publishes.
#include <QQuickItem>
#include <QQuickWindow>

#include "ui/ControllerBridge.hpp"
#include "ui/UiFixture.hpp"

namespace kalvora::testing {
namespace {

class MainWindow : public UiTest {};

TEST_F(MainWindow, LoadsWithoutQmlWarningsAndKeepsItsMinimumSizeAndSidebarWidth) {
    EXPECT_TRUE(qmlMessages().isEmpty()) << qmlMessages().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(window()->minimumWidth(), 960);
    EXPECT_EQ(window()->minimumHeight(), 620);
    auto* sidebar = findItem(QStringLiteral("sidebar"));
    ASSERT_NE(sidebar, nullptr);
    EXPECT_EQ(sidebar->width(), 260);
    grab("empty-class");
}

}  // namespace
}  // namespace kalvora::testing
