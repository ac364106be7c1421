#pragma once

#include <QLabel>
#include <QUrl>

namespace TBK {

/// A label that acts as a hyperlink: underlined with a hand cursor under the mouse; a
/// click opens its address (http and https only) and emits `clicked`.
class LinkLabel : public QLabel
{
    Q_OBJECT
public:
    explicit LinkLabel(QWidget *parent = nullptr);

    void setUrl(const QUrl &url);

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void setFontUnderline(bool underline);

    QUrl url;
};

} // namespace TBK
