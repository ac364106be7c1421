/*
 * A line edit that keeps a fixed ending apart from the typed text. The ending lives in _postfix,
 * gets room through the right text margin, and is drawn over the finished base painting; fullText
 * and setFullText join and split the two.
 */
#include "wizard/postfixlineedit.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

namespace TBK {

namespace {
constexpr int horizontalMargin = 4;
constexpr int verticalMargin = 3;
} // namespace

PostfixLineEdit::PostfixLineEdit(QWidget *parent)
    : QLineEdit(parent)
{ }

void PostfixLineEdit::setPostfix(const QString &postfix)
{
    _postfix = postfix;
    const QFontMetricsF fm(font());
    QMargins tm = textMargins();
    // The margin keeps typed text from running under the postfix: with no margin before and a
    // postfix 50.4 pixels wide, it becomes 50 + 4 = 54.
    tm.setRight(tm.right() + qRound(fm.horizontalAdvance(_postfix)) + horizontalMargin);
    setTextMargins(tm);
}

QString PostfixLineEdit::fullText() const
{
    return text() + _postfix;
}

void PostfixLineEdit::setFullText(const QString &text)
{
    QString prefixString = text;
    // Cuts a single occurrence: with the postfix "-x", "ab-x" becomes "ab" and "ab-x-x" becomes
    // "ab-x".
    if (!_postfix.isEmpty() && prefixString.endsWith(_postfix)) {
        prefixString.chop(_postfix.length());
    }
    setText(prefixString);
}

void PostfixLineEdit::paintEvent(QPaintEvent *pe)
{
    QLineEdit::paintEvent(pe);
    QPainter p(this);
    p.setPen(palette().color(QPalette::Disabled, QPalette::Text));
    const QFontMetricsF fm(font());
    // In a widget 200 pixels wide, right() is 199; a 50 pixel postfix gives 149, and the text
    // starts 4 pixels further left, at 145.
    const int start = rect().right() - qRound(fm.horizontalAdvance(_postfix));
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    QRect r = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this);
    r.setTop(r.top() + verticalMargin);
    r.setLeft(start - horizontalMargin);
    p.drawText(r, _postfix);
}

} // namespace TBK
