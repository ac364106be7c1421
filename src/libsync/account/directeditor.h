/*
 * Holds an editor's identity, fixed at construction, and two MIME type lists that grow through the
 * add methods. Each lookup consults one list, so a caller that accepts either kind has to ask
 * both.
 */
#pragma once

#include "vedurazerlib.h"

#include <QByteArray>
#include <QList>
#include <QMimeType>
#include <QObject>
#include <QString>

namespace TBK {

/// A server-side editing application and the MIME types it opens.
class VEDURAZER_EXPORT DirectEditor : public QObject
{
    Q_OBJECT
public:
    DirectEditor(const QString &id, const QString &name, QObject *parent = nullptr);

    void addMimetype(const QByteArray &mimeType);
    void addOptionalMimetype(const QByteArray &mimeType);

    bool hasMimetype(const QMimeType &mimeType) const;
    bool hasOptionalMimetype(const QMimeType &mimeType) const;

    QString id() const { return _id; }
    QString name() const { return _name; }
    // Returned by value: types added later do not show in a list already handed out.
    QList<QByteArray> mimeTypes() const { return _mimeTypes; }
    QList<QByteArray> optionalMimeTypes() const { return _optionalMimeTypes; }

private:
    QString _id;
    QString _name;
    QList<QByteArray> _mimeTypes;
    QList<QByteArray> _optionalMimeTypes;
};

} // namespace TBK
