#pragma once

#include "pinstate.h"

#include <QString>
#include <QUrl>

#include <functional>

class QWidget;

namespace TBK {

namespace Utility {

/// Opens an http or https link in the browser; any other scheme is refused.
bool openBrowser(const QUrl &url, QWidget *errorWidgetParent = nullptr);
/// Opens a new message with subject and body in the user's mail program.
bool openEmailComposer(const QString &subject, const QString &body, QWidget *errorWidgetParent = nullptr);

/// Opens a local file with the desktop's default application, but never runs it:
/// executables, scripts and .desktop files (execute bit or MIME type) are shown in
/// the file manager instead. False when neither happened.
bool openLocalFileWithoutRunning(const QString &localPath);
/// Whether opening `localPath` with its default application could run it.
bool isRunnableFile(const QString &localPath);

QString availabilityText(VfsItemAvailability availability);
QString freeUpSpaceActionText();
QString keepLocalActionText();

/// Tests: every showInFileManager goes to `handler`; empty restores the desktop.
void setShowInFileManagerHandler(std::function<void(const QString &)> handler);

} // namespace Utility

/// Shows a file selected in the file manager (org.freedesktop.FileManager1), or its
/// folder with the default handler when no file manager answers on D-Bus.
void showInFileManager(const QString &localPath);

} // namespace TBK
