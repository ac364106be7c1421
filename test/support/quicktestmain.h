#pragma once

#include <QApplication>
#include <QtTest>

// main() of a test of the program's QML windows: offscreen unless the environment names a
// platform (the Xvfb runs name xcb), drawn in software, and the application stays up when
// a window under test closes.
#define DRAVIK_QUICK_TEST_MAIN(TestObject)                                                                             \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))                                                            \
            qputenv("QT_QPA_PLATFORM", "offscreen");                                                                   \
        qputenv("QT_QUICK_BACKEND", "software");                                                                       \
        QApplication app(argc, argv);                                                                                  \
        app.setQuitOnLastWindowClosed(false);                                                                          \
        TestObject test;                                                                                               \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }
