#pragma once

#include <QLabel>
#include <QUrl>

namespace TBK {

/// A label that acts as a hyperlink: drawn in the link colour (lighter or darker where the
/// desktop's would not read on the window), underlined with a hand cursor under the mouse
/// and underlined while it has the keyboard focus; a click, or Enter or Space while
/// focused, opens its address (http and https only) and emits `clicked`.
class LinkLabel : public QLabel
{
    Q_OBJECT
public:
    explicit LinkLabel(QWidget *parent = nullptr);

    void setUrl(const QUrl &url);

    /// The least contrast of the link's colour with the window's.
    static constexpr double minimumContrast = 4.5;

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    /// Opens the address, if any, and emits `clicked`.
    void activate();
    void setFontUnderline(bool underline);
    /// Takes the link colour from the palette the label would have of its own.
    void followPalette();

    QUrl url;
    bool _hovered = false;
    bool _settingPalette = false;
};

} // namespace TBK
