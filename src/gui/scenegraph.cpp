#include "scenegraph.h"

#include "base/openexternal.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

namespace {
const char scenegraphXcbGlVariable[] = "QT_XCB_GL_INTEGRATION";
bool scenegraphXcbGlTurnedOff = false;
QtMessageHandler scenegraphPreviousHandler = nullptr;

// The web engine asks for an OpenGL context while the application object is made; with
// OpenGL switched off for the software scene graph its failure is the expected one, not
// news for the terminal on every start. Every other message passes on.
void scenegraphQuietGl(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && message.contains(QLatin1String("Cannot create platform OpenGL context")))
        return;
    if (scenegraphPreviousHandler)
        scenegraphPreviousHandler(type, context, message);
}
} // namespace

void TBK::chooseSceneGraph()
{
    const QByteArray requested = qgetenv("QT_QUICK_BACKEND") + qgetenv("QMLSCENE_DEVICE");
    const bool software = requested.isEmpty() || requested == "software";
    if (requested.isEmpty())
        QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, !software);
    if (software && !qEnvironmentVariableIsSet(scenegraphXcbGlVariable)) {
        OpenExternal::setForThisProgramOnly(scenegraphXcbGlVariable, "none");
        scenegraphXcbGlTurnedOff = true;
        scenegraphPreviousHandler = qInstallMessageHandler(scenegraphQuietGl);
    }
}

void TBK::sceneGraphChosen()
{
    if (scenegraphXcbGlTurnedOff) {
        // The logger may have put its own handler in place meanwhile: that one stays.
        const QtMessageHandler current = qInstallMessageHandler(scenegraphPreviousHandler);
        if (current != scenegraphQuietGl)
            qInstallMessageHandler(current);
    }
    scenegraphXcbGlTurnedOff = false;
}
