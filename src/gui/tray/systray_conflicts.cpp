// The tray controller's resolve-conflicts dialog.
#include "systray.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QQmlComponent>

Q_DECLARE_LOGGING_CATEGORY(lcSystray)

namespace TBK {

void Systray::createResolveConflictsDialog(const ActivityList &allConflicts)
{
    if (!_trayEngine) {
        qCWarning(lcSystray) << "No tray engine for the resolve-conflicts dialog";
        return;
    }
    QQmlComponent component(_trayEngine, QUrl(QStringLiteral("qrc:/qml/tray/ResolveConflictsDialog.qml")));
    if (component.isError()) {
        qCWarning(lcSystray) << component.errorString();
        return;
    }
    // Passed as an initial property, so the conflicts are already there when the dialog's
    // Component.onCompleted runs.
    QObject *object =
        component.createWithInitialProperties({{QStringLiteral("allConflicts"), QVariant::fromValue(allConflicts)}});
    if (!object) {
        qCWarning(lcSystray) << component.errorString();
        return;
    }
    // The dialog ends through destroyDialog; until then the application holds it.
    object->setParent(QCoreApplication::instance());
    auto *window = qobject_cast<QQuickWindow *>(object);
    // The application is the parent by now, so a root object that is not a window would stay until
    // the quit unless it is deleted here.
    if (!window) {
        qCWarning(lcSystray) << "The resolve-conflicts dialog is not a window";
        delete object;
        return;
    }
    window->show();
    window->raise();
    window->requestActivate();
    // Sent last: a receiver gets a window that has its parent and was already asked to show, and
    // the failure paths above send nothing.
    emit resolveConflictsDialogCreated(window);
}

} // namespace TBK
