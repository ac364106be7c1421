#pragma once

#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

namespace TBK::GuiTest {

/// The images of @p window still loading (icons and previews from the server): a
/// screenshot waits until there are none.
inline int loadingImages(QQuickWindow *window)
{
    int count = 0;
    QList<QQuickItem *> items {window->contentItem()};
    while (!items.isEmpty()) {
        QQuickItem *item = items.takeLast();
        items << item->childItems();
        if (item->inherits("QQuickImage") && item->property("status").toInt() == 2) // Image.Loading
            ++count;
    }
    return count;
}

} // namespace TBK::GuiTest

// main() of a test of the program's QML windows: offscreen unless the environment names a
// platform (the Xvfb runs name xcb), drawn in software unless the environment names a scene
// graph (an empty QT_QUICK_BACKEND is Qt's default, OpenGL), and the application stays up
// when a window under test closes.
#define DRAVIK_QUICK_TEST_MAIN(TestObject)                                                                             \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))                                                            \
            qputenv("QT_QPA_PLATFORM", "offscreen");                                                                   \
        if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))                                                            \
            qputenv("QT_QUICK_BACKEND", "software");                                                                   \
        QApplication app(argc, argv);                                                                                  \
        app.setQuitOnLastWindowClosed(false);                                                                          \
        TestObject test;                                                                                               \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }
