#include "settings/legalnotice.h"

#include "base/labeltext.h"
#include "config/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace TBK {

LegalNotice::LegalNotice(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("TBK__LegalNotice"));
    resize(591, 360);
    setWindowTitle(tr("Legal notice"));
    auto *layout = new QVBoxLayout(this);
    auto *header = new QLabel(tr("Legal notice"), this);
    header->setObjectName(QStringLiteral("header"));
    QFont font = header->font();
    font.setPointSize(13);
    header->setFont(font);
    header->setAlignment(Qt::AlignCenter);
    layout->addWidget(header);
    _notice = new QLabel(this);
    _notice->setObjectName(QStringLiteral("notice"));
    _notice->setWordWrap(true);
    _notice->setTextFormat(Qt::RichText);
    LabelText::guardLinks(_notice);
    layout->addWidget(_notice);
    auto *row = new QHBoxLayout;
    row->addStretch();
    auto *closeButton = new QPushButton(tr("Close"), this);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    row->addWidget(closeButton);
    layout->addLayout(row);
    connect(closeButton, &QPushButton::clicked, this, &QDialog::accept);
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
    QString notice = tr("<p>%1 is made by its developers and contributors.</p>"
                        "<p>Licensed under the GNU General Public License (GPL) Version 2.0 or any later version.</p>")
                         .arg(Theme::instance()->appNameGUI().toHtmlEscaped());
    Theme::replaceLinkColorStringBackgroundAware(notice);
    _notice->setText(notice);
}

} // namespace TBK
