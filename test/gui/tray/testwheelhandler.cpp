// The tray's wheel handler on a Flickable in an offscreen window: wheel notches, touchpad
// pixels and keys move the content by steps and pages, never past either end.
#include "wheelhandler.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtTest>

namespace {
// The content is 1000 high in a view of 100, so contentY runs from 0 to 900. With interactive set
// to false the Flickable does not scroll by itself, so a move seen in a test comes from the
// handler. The two aliases let the C++ side fetch the items as window properties.
const char *qml = R"(
import QtQuick 2.15
import QtQuick.Window 2.15
import Test.Wheel 1.0
Window {
    width: 200; height: 100; visible: true
    property alias flick: flick
    property alias handler: handler
    Flickable {
        id: flick
        objectName: "flick"
        anchors.fill: parent
        contentHeight: 1000
        focus: true
        interactive: false
        Rectangle { width: 200; height: 1000; color: "white" }
    }
    WheelHandler { id: handler; target: flick; verticalStepSize: 20 }
}
)";
} // namespace

// QtTest runs init() before each test function and each data row, so every case starts with a new
// window scrolled to the top. The cases then send events to that window and read contentY back
// from the Flickable.
class TestWheelHandler : public QObject
{
    Q_OBJECT

    QQmlEngine engine;
    // Owns the whole scene, flick included. It is declared after the engine and so destroyed
    // before it, as objects made by a QML engine need.
    std::unique_ptr<QQuickWindow> window;
    // Not owned. It is valid only as long as the window, and init() sets it again for the next
    // case.
    QQuickItem *flick = nullptr;

    qreal contentY() const { return flick->property("contentY").toReal(); }

    // Delivers one wheel event at the middle of the view and tells whether it was accepted.
    // sendEvent() is synchronous, so the event can live on the stack and its accepted flag is
    // final on return.
    bool sendWheel(QPoint pixels, QPoint angle, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        const QPointF at(50, 50);
        QWheelEvent event(
            at, window->mapToGlobal(at.toPoint()), pixels, angle, Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
        QGuiApplication::sendEvent(window.get(), &event);
        return event.isAccepted();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Offscreen there is no OpenGL: the scene is drawn in software, as the tray does.
        QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
        // Must come before init() compiles the scene, whose import of Test.Wheel 1.0 would
        // otherwise fail.
        qmlRegisterType<WheelHandler>("Test.Wheel", 1, 0, "WheelHandler");
    }

    void init()
    {
        QQmlComponent component(&engine);
        component.setData(qml, QUrl(QStringLiteral("qrc:/wheel.qml")));
        // create() hands ownership to the caller. A failed load, or a root that is no window,
        // leaves the pointer null, and the next line reports the component's error text.
        window.reset(qobject_cast<QQuickWindow *>(component.create()));
        QVERIFY2(window, qPrintable(component.errorString()));
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        flick = window->property("flick").value<QQuickItem *>();
        QVERIFY(flick);
        window->requestActivate();
        // Key events sent to the window go to the item with active focus, so without this the key
        // rows could not reach the Flickable.
        flick->forceActiveFocus();
    }

    void wheelAndKeys_data()
    {
        QTest::addColumn<qreal>("startY");
        QTest::addColumn<QString>("input");
        QTest::addColumn<qreal>("expectedY");
        // A notch is three steps of 20 pixels; the view is 100 high over 1000 of content.
        QTest::newRow("one notch down") << 0.0 << "wheel:-120" << 60.0;
        QTest::newRow("one notch up") << 300.0 << "wheel:120" << 240.0;
        QTest::newRow("half a notch") << 0.0 << "wheel:-60" << 30.0;
        // This row sends -25 as both pixels and angle. The angle alone would give 25 / 120 * 60 =
        // 12.5, so the expected 25 shows that the pixels are what counts.
        QTest::newRow("touchpad pixels") << 0.0 << "pixels:-25" << 25.0;
        QTest::newRow("up at the top stays") << 0.0 << "wheel:120" << 0.0;
        QTest::newRow("down at the bottom stays") << 900.0 << "wheel:-120" << 900.0;
        // 880 + 60 would be 940, which is cut to the end at 900.
        QTest::newRow("near the bottom stops at it") << 880.0 << "wheel:-120" << 900.0;
        QTest::newRow("arrow down") << 0.0 << "key:down" << 20.0;
        QTest::newRow("arrow up") << 100.0 << "key:up" << 80.0;
        QTest::newRow("page down") << 0.0 << "key:pagedown" << 100.0;
        QTest::newRow("page up near the top") << 50.0 << "key:pageup" << 0.0;
        QTest::newRow("ctrl+wheel is left to the content") << 0.0 << "ctrlwheel:-120" << 0.0;
    }
    void wheelAndKeys()
    {
        QFETCH(qreal, startY);
        QFETCH(QString, input);
        QFETCH(qreal, expectedY);
        flick->setProperty("contentY", startY);
        QSignalSpy wheels(window->property("handler").value<QObject *>(), SIGNAL(wheel()));
        const QString kind = input.section(QLatin1Char(':'), 0, 0);
        const QString value = input.section(QLatin1Char(':'), 1);
        if (kind == QLatin1String("wheel")) {
            QVERIFY(sendWheel(QPoint(), QPoint(0, value.toInt())));
        } else if (kind == QLatin1String("ctrlwheel")) {
            sendWheel(QPoint(), QPoint(0, value.toInt()), Qt::ControlModifier);
        } else if (kind == QLatin1String("pixels")) {
            QVERIFY(sendWheel(QPoint(0, value.toInt()), QPoint(0, value.toInt())));
        } else {
            const Qt::Key key = value == QLatin1String("down") ? Qt::Key_Down
                : value == QLatin1String("up")                 ? Qt::Key_Up
                : value == QLatin1String("pagedown")           ? Qt::Key_PageDown
                                                               : Qt::Key_PageUp;
            QTest::keyClick(window.get(), key);
        }
        QCOMPARE(contentY(), expectedY);
        // Every wheel event is told, also one that moves nothing; keys are not.
        QCOMPARE(wheels.count(), kind == QLatin1String("key") ? 0 : 1);
    }

    void aListThatNavigatesKeepsItsArrowKeys()
    {
        // A plain Flickable has no such property, so this adds a dynamic one, standing in for a
        // list that handles arrows itself. Down then leaves 100 alone, while Page Down still adds
        // a page of 100.
        flick->setProperty("keyNavigationEnabled", true);
        flick->setProperty("contentY", 100.0);
        QTest::keyClick(window.get(), Qt::Key_Down);
        QCOMPARE(contentY(), 100.0);
        QTest::keyClick(window.get(), Qt::Key_PageDown);
        QCOMPARE(contentY(), 200.0);
    }

    void aTargetThatGoesAwayIsLetGo()
    {
        // A handler that outlives its target neither scrolls nor touches the dead item.
        WheelHandler outside;
        outside.setTarget(flick);
        QCOMPARE(outside.target(), flick);
        // Destroys the Flickable along with the window, so flick must not be used after this line.
        window.reset();
        QCOMPARE(outside.target(), nullptr);
        QVERIFY(!outside.scrollBy(10));
    }
};

QTEST_MAIN(TestWheelHandler)
#include "testwheelhandler.moc"
