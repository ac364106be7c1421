#pragma once

#include <QColor>
#include <QString>
#include <QStringList>

namespace TBK {

/**
 * The ids of the tray's image provider: "image://tray-image-provider/<sources>[/<colour>]",
 * the sources tried in turn, separated by ";", and a colour to draw drawings in.
 *
 * The image engine hands a provider its id with part of the URL's escaping undone: it
 * decodes "%2F" into "/" and "%20" into a space, so a file's name or a server's id could
 * gain separators, a colour or dot segments on the way. Every source and the colour are
 * therefore escaped twice, as JavaScript's encodeURIComponent does it: what stays is
 * letters, digits, "-_.!~*'()" and "%25", which the engine never decodes. The provider
 * gets the id exactly as it was written, and `parse` takes nothing else.
 */
namespace TrayImageSource {

/// The source of an image showing the first of @p sources that yields one, drawn in
/// @p colour when that is valid.
QString url(const QStringList &sources, const QColor &colour = QColor());
/// The icon of the local file or folder at the absolute @p path, whatever its name.
QString fileIconUrl(const QString &path);

/// The sources and colour of an id that `url` wrote (the part after the provider's name);
/// false for any other id, a source or colour of which would not be read back as written.
bool parse(const QString &id, QStringList *sources, QColor *colour);

} // namespace TrayImageSource

} // namespace TBK
