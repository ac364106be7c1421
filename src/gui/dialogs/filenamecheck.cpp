/*
 * Judges a typed file name and words the message for it; check() takes its message from
 * blanksMessage() first, so a name can be valid and still carry one.
 */
#include "dialogs/filenamecheck.h"

#include <QCoreApplication>
#include <QStringList>

namespace TBK {

namespace {
QString nameCheckTr(const char *text)
{
    return QCoreApplication::translate("TBK::FileNameCheck", text);
}
} // namespace

// A name that is a single space both begins and ends with one and gets the combined message.
QString FileNameCheck::blanksMessage(const QString &name)
{
    const bool leading = name.startsWith(QLatin1Char(' '));
    const bool trailing = name.endsWith(QLatin1Char(' '));
    if (leading && trailing) {
        return nameCheckTr("Filename contains leading and trailing spaces.");
    }
    if (leading) {
        return nameCheckTr("Filename contains leading spaces.");
    }
    if (trailing) {
        return nameCheckTr("Filename contains trailing spaces.");
    }
    return QString();
}

FileNameCheck FileNameCheck::check(const QString &text, const QString &currentName)
{
    static const QString illegal = QStringLiteral("\\/:?*\"<>|");
    QStringList found;
    for (const QChar c : text) {
        // Each character is listed once, in order of appearance: "a:b?c:d" yields ": ?" in the
        // message.
        if (illegal.contains(c) && !found.contains(QString(c))) {
            found.append(QString(c));
        }
    }
    const QString trimmed = text.trimmed();
    // What is used is the trimmed name: it must neither be the present name nor empty.
    const bool unchanged = trimmed == currentName;
    // The trimmed form is tested as well, because "a. " ends with a space but would be used as
    // "a.".
    const bool illegalName = !found.isEmpty() || text.endsWith(QLatin1Char('.')) || trimmed.endsWith(QLatin1Char('.'));
    FileNameCheck result;
    result.valid = !unchanged && !illegalName && !trimmed.isEmpty();
    result.message = blanksMessage(text);
    // A remark on blanks takes precedence over the list of illegal characters.
    if (result.message.isEmpty() && !result.valid) {
        result.message = nameCheckTr("Filename contains illegal characters: %1").arg(found.join(QLatin1Char(' ')));
    }
    return result;
}

} // namespace TBK
