#pragma once

#include <QIcon>
#include <QMimeType>
#include <QString>

class QLabel;
class QLocale;
class QToolButton;
class QWidget;

namespace TBK {

/// One column of a file-problem dialog that shows a file: its modification time, its
/// size, a link and an icon button that open it. Shared by the conflict and the
/// case-clash dialogs.
struct FileVersionWidgets
{
    QLabel *mtimeLabel = nullptr;
    QLabel *sizeLabel = nullptr;
    QLabel *linkLabel = nullptr;
    QToolButton *button = nullptr;

    /// Fills the column for @p path. The link's target is the file's URL, escaped so that
    /// any character of the path (an apostrophe too) stays part of it; @p linkText is
    /// shown as plain text.
    void show(const QString &path, const QString &linkText, const QMimeType &mimeType, const QLocale &locale) const;

    /// "<a href=\"…\">…</a>" for a local file.
    static QString fileLink(const QString &path, const QString &linkText);
    /// The icon of @p mimeType from the icon theme, else a generic file icon.
    static QIcon iconFor(const QMimeType &mimeType);
};

} // namespace TBK
