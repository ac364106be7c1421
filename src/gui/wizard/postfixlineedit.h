#pragma once

#include <QLineEdit>

namespace TBK {

/// A line edit that paints a fixed text after what the user types; `text` never holds it.
class PostfixLineEdit : public QLineEdit
{
    Q_OBJECT
public:
    explicit PostfixLineEdit(QWidget *parent = nullptr);

    void setPostfix(const QString &postfix);
    QString postfix() const { return _postfix; }
    /// The text with the postfix.
    QString fullText() const;
    /// Sets the text, cutting the postfix off when it ends with it.
    void setFullText(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _postfix;
};

} // namespace TBK
