#pragma once

#include <QString>

namespace TBK {

/**
 * The update server's answer to an update check: a small XML document
 *
 *     <tamberlyclient>
 *       <version>3.14.0.20240601</version>
 *       <versionstring>Dravik Derod 3.14.0</versionstring>
 *       <web>https://…/release-notes</web>
 *       <downloadurl>https://…</downloadurl>
 *     </tamberlyclient>
 *
 * Only the document element's direct children count (the last of a name wins, names are
 * compared with their case, anything else is ignored); a child's field is its whole text.
 * An empty version means the server has no version information.
 */
class UpdateInfo
{
public:
    /// Answers larger than this are no update information.
    static constexpr int maxDocumentBytes = 64 * 1024;

    QString version() const { return _version; }
    QString versionString() const { return _versionString; }
    QString web() const { return _web; }
    QString downloadUrl() const { return _downloadUrl; }

    /// Parses a document; `ok` (when given) tells whether it was update information.
    /// Malformed XML, a document type declaration, a document nested deeper than a few
    /// levels or one larger than maxDocumentBytes is refused.
    static UpdateInfo parseString(const QString &xml, bool *ok = nullptr);

private:
    QString _version;
    QString _versionString;
    QString _web;
    QString _downloadUrl;
};

} // namespace TBK
