#pragma once

#include <QString>

class QLabel;
class QUrl;

namespace TBK {

/**
 * How Qt Widgets labels show text that may hold a server's words (names, messages,
 * errors). A QLabel, like a message box, takes text that merely looks like HTML as rich
 * text, and opens its links with any scheme: text from a server is therefore shown as
 * plain text, and only the program's own markup, with every server part escaped, as rich
 * text, whose links open in the browser only when they are http or https.
 */
namespace LabelText {

/// Shows `text` as plain text (markup stays visible as it is), without bidirectional
/// control characters.
void setPlain(QLabel *label, const QString &text);

/// Shows the program's own markup, in which every server part is escaped
/// (Utility::escape); its links go through `openWebLink`.
void setRich(QLabel *label, const QString &html);

/// The links of `label` open through `openWebLink`, never by Qt's own handler.
void guardLinks(QLabel *label);

/// Opens `url` in the browser when it is http or https; false, and nothing opened, for
/// any other scheme.
bool openWebLink(const QUrl &url);

} // namespace LabelText

} // namespace TBK
