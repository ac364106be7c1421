#include "scenegraph.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

namespace {
const char scenegraphXcbGlVariable[] = "QT_XCB_GL_INTEGRATION";
bool scenegraphXcbGlTurnedOff = false;
} // namespace

void TBK::chooseSceneGraph()
{
    const QByteArray requested = qgetenv("QT_QUICK_BACKEND") + qgetenv("QMLSCENE_DEVICE");
    const bool software = requested.isEmpty() || requested == "software";
    if (requested.isEmpty())
        QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, !software);
    if (software && !qEnvironmentVariableIsSet(scenegraphXcbGlVariable)) {
        qputenv(scenegraphXcbGlVariable, "none");
        scenegraphXcbGlTurnedOff = true;
    }
}

void TBK::sceneGraphChosen()
{
    if (scenegraphXcbGlTurnedOff)
        qunsetenv(scenegraphXcbGlVariable);
    scenegraphXcbGlTurnedOff = false;
}
