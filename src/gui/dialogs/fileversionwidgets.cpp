/*
 * Fills one column of widgets with a file's link, date, size and icon, skipping each widget whose
 * pointer is null.
 */
#include "dialogs/fileversionwidgets.h"

#include <QDateTime>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QToolButton>
#include <QUrl>

namespace TBK {

QString FileVersionWidgets::fileLink(const QString &path, const QString &linkText)
{
    const QString url = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
    // Both values go into one arg() call, which fills the places in a single pass. Percent signs
    // in the encoded URL or in the file name are therefore not mistaken for places.
    return QStringLiteral("<a href=\"%1\">%2</a>").arg(url.toHtmlEscaped(), linkText.toHtmlEscaped());
}

QIcon FileVersionWidgets::iconFor(const QMimeType &mimeType)
{
    if (mimeType.isValid() && QIcon::hasThemeIcon(mimeType.iconName())) {
        return QIcon::fromTheme(mimeType.iconName());
    }
    return QIcon(QStringLiteral(":/qt-project.org/styles/commonstyle/images/file-128.png"));
}

void FileVersionWidgets::show(
    const QString &path, const QString &linkText, const QMimeType &mimeType, const QLocale &locale) const
{
    const QFileInfo info(path);
    if (linkLabel) {
        linkLabel->setTextFormat(Qt::RichText);
        linkLabel->setText(fileLink(path, linkText));
    }
    if (mtimeLabel) {
        // An empty path gives an empty date here and a size of 0 below.
        mtimeLabel->setText(path.isEmpty() ? QString() : info.lastModified().toString(Qt::TextDate));
    }
    if (sizeLabel) {
        // Two decimals in units of 1024: 1536 bytes read "1.50 KiB" in an English locale.
        sizeLabel->setText(locale.formattedDataSize(path.isEmpty() ? 0 : info.size(), 2, QLocale::DataSizeIecFormat));
    }
    if (button) {
        button->setIcon(iconFor(mimeType));
    }
}

} // namespace TBK
