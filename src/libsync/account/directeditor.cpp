/*
 * Keeps two separate lists of MIME type names and looks types up by the exact name QMimeType
 * reports, so an alias in a list does not match. Duplicates are kept as added.
 */
#include "account/directeditor.h"

namespace TBK {

DirectEditor::DirectEditor(const QString &id, const QString &name, QObject *parent)
    : QObject(parent)
    , _id(id)
    , _name(name)
{ }

void DirectEditor::addMimetype(const QByteArray &mimeType)
{
    _mimeTypes.append(mimeType);
}

void DirectEditor::addOptionalMimetype(const QByteArray &mimeType)
{
    _optionalMimeTypes.append(mimeType);
}

bool DirectEditor::hasMimetype(const QMimeType &mimeType) const
{
    return _mimeTypes.contains(mimeType.name().toLatin1());
}

bool DirectEditor::hasOptionalMimetype(const QMimeType &mimeType) const
{
    return _optionalMimeTypes.contains(mimeType.name().toLatin1());
}

} // namespace TBK
