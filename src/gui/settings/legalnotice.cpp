/*
 * Fills a modal-style notice with rich text and rebuilds that text on every style, palette or
 * theme change, because the link colour is part of the text and not of the label.
 */
#include "settings/legalnotice.h"

#include "base/labeltext.h"
#include "config/theme.h"

#include "ui_legalnotice.h"

#include <QEvent>
#include <QPushButton>

namespace TBK {

LegalNotice::LegalNotice(QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Ui::LegalNotice>())
{
    _ui->setupUi(this);
    LabelText::guardLinks(_ui->notice);
    connect(_ui->closeButton, &QPushButton::clicked, this, &QDialog::accept);
    customizeStyle();
}

LegalNotice::~LegalNotice() = default;

void LegalNotice::changeEvent(QEvent *e)
{
    if (e->type() == QEvent::StyleChange || e->type() == QEvent::PaletteChange || e->type() == QEvent::ThemeChange) {
        customizeStyle();
    }
    QDialog::changeEvent(e);
}

void LegalNotice::customizeStyle()
{
    // The name goes into HTML, so it is escaped: an ampersand or angle bracket in it shows as
    // typed instead of being read as markup.
    QString notice = tr("<p>%1 is made by its developers and contributors.</p>"
                        "<p>Licensed under the GNU General Public License (GPL) Version 2.0 or any later version.</p>")
                         .arg(Theme::instance()->appNameGUI().toHtmlEscaped());
    Theme::replaceLinkColorStringBackgroundAware(notice);
    _ui->notice->setText(notice);
}

} // namespace TBK
