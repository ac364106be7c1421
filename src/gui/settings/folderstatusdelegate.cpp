/*
 * Measures and paints the rows of the folder list: folder rows with icon, text lines, message
 * boxes, progress bar and options button, and the row with the add button. The model's roles
 * supply what is shown. sizeHint() and paint() run separately yet must agree, so both take their
 * distances from Measures and their wrapped text from layOutMessage(); a change of spacing in one
 * needs the same in the other. editorEvent() keeps the row under a pressed mouse in _pressedIndex,
 * which paint() reads to draw the add button sunken. Positions are worked out from the left and
 * mirrored by QStyle::visualRect().
 */
#include "settings/folderstatusdelegate.h"

#include "config/theme.h"
#include "settings/folderstatusmodel.h"
#include "settings/settingsresources.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>
#include <QTreeView>
#include <QtMath>

namespace TBK {

namespace {
QString addFolderText()
{
    return FolderStatusDelegate::tr("Add Folder Sync Connection");
}

struct Measures
{
    explicit Measures(const QFont &font)
        : fm(font)
        , hm(FolderStatusDelegate::headerFont(font))
        , headerMargin(hm.height() / 2)
        , margin(fm.height() / 4)
    { }
    // The two metrics must stay declared before the margins: members are initialised in this
    // order, and the margins are computed from them.
    QFontMetrics fm;
    QFontMetrics hm;
    int headerMargin;
    int margin;
};

// The width a message's text gets in a folder row of width `rowRect`: the box runs from the
// status icon's left to one margin before the row's end, the text one margin inside it.
int messageTextWidth(const Measures &m, const QRect &rowRect)
{
    // For a row from 0 to 399 the box runs from 10 to 395, and the text gets 395 - 10 - 8 = 377
    // pixels. The lower limit of 1 keeps the line width positive in a row that is too narrow or
    // has no width yet.
    const int boxLeft = rowRect.left() + m.headerMargin;
    const int boxRight = rowRect.right() - m.margin;
    return qMax(1, boxRight - boxLeft - 2 * m.margin);
}

// A message is shown whole, wrapped at word boundaries (inside a word only where it is longer
// than the line, a path say): elided, a refused folder's message lost its start, the folder
// and the reason. Measured and drawn through the same layout; in a right-to-left row the
// lines start at the box's right.
int layOutMessage(QTextLayout &layout, int width, Qt::LayoutDirection direction = Qt::LeftToRight)
{
    QTextOption option(Qt::AlignLeft);
    option.setTextDirection(direction);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    // The sum stays fractional and is rounded up once at the end, so three lines of 15.2 need 46
    // pixels and the last one is not cut.
    qreal height = 0;
    layout.beginLayout();
    forever
    {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return qCeil(height);
}

int messageTextHeight(const Measures &m, const QFont &font, const QString &text, int width)
{
    QTextLayout layout(text, font);
    // The minimum of one text line must match the one in drawMessageBox(), or the box and the text
    // inside it would drift apart.
    return qMax(m.fm.height(), layOutMessage(layout, width));
}

int messagesHeight(const Measures &m, const QFont &font, const QStringList &texts, int width)
{
    int height = 0;
    for (const auto &text : texts)
        height += messageTextHeight(m, font, text, width);
    return height;
}

// The box is laid out from the left and mirrored into the row for a right-to-left layout.
void drawMessageBox(QPainter *p, const Measures &m, const QRect &iconRect, const QRect &r, int *y,
    const QStringList &texts, const QColor &color, const QFont &font, Qt::LayoutDirection direction)
{
    const int textWidth = messageTextWidth(m, r);
    // The width of 0 is a placeholder until setRight() below. The height is that of the texts plus
    // one margin above and one below them.
    QRect box(iconRect.left(), *y, 0, messagesHeight(m, font, texts, textWidth) + 2 * m.margin);
    box.setRight(r.right() - m.margin);
    // Mirroring moves the box sideways only, so the vertical positions below can still be taken
    // from the unmirrored box.
    const QRect shownBox = QStyle::visualRect(direction, r, box);
    p->save();
    p->setBrush(color);
    p->setPen(QColor(170, 170, 170));
    p->drawRoundedRect(shownBox, 4, 4);
    p->setPen(Qt::white);
    p->setFont(font);
    int top = box.top() + m.margin;
    for (const auto &text : texts) {
        QTextLayout layout(text, font);
        const int height = qMax(m.fm.height(), layOutMessage(layout, textWidth, direction));
        layout.draw(p, QPointF(shownBox.left() + m.margin, top));
        top += height;
    }
    // Leaving y one margin below the box makes the next call start there, so boxes stack without
    // the caller knowing their heights.
    p->restore();
    *y = box.bottom() + m.margin;
}
} // namespace

FolderStatusDelegate::FolderStatusDelegate()
{
    initSettingsResources();
    // Called directly so that the options icon exists before the first paint.
    slotStyleChanged();
}

FolderStatusDelegate::~FolderStatusDelegate() = default;

void FolderStatusDelegate::slotStyleChanged()
{
    // The icon is kept between paints, so it stays as it is until this slot runs again after a
    // change of style.
    _moreIcon = Theme::createColorAwareIcon(QStringLiteral(":/client/theme/more.svg"));
}

QFont FolderStatusDelegate::headerFont(const QFont &font)
{
    QFont f = font;
    f.setWeight(75);
    // A font sized in pixels reports a point size of -1 and keeps its size; it is then told apart
    // by weight alone. A font of 10 points becomes 12.
    if (f.pointSize() > 0) {
        f.setPointSize(f.pointSize() + 2);
    }
    return f;
}

int FolderStatusDelegate::folderRowBaseHeight(const QFont &font)
{
    const Measures m(font);
    // Header line, sync line and path line with their margins: 10 + 20 + 4 + 16 + 4 + 16 + 4 = 74.
    // paint() starts the first message box at exactly this distance from the top of the row.
    return m.headerMargin + m.hm.height() + m.margin + m.fm.height() + m.margin + m.fm.height() + m.margin;
}

QRect FolderStatusDelegate::addButtonRect(QRect within, Qt::LayoutDirection direction)
{
    const QFontMetrics fm(QApplication::font("QPushButton"));
    QStyleOptionButton opt;
    opt.text = addFolderText();
    const QSize size =
        QApplication::style()->sizeFromContents(QStyle::CT_PushButton, &opt, fm.size(Qt::TextSingleLine, opt.text));
    // Centred vertically at the leading edge: in a row starting at 100 and 40 high, a button of 24
    // begins at 100 + 20 - 12 = 108.
    const QRect r(QPoint(within.left(), within.top() + within.height() / 2 - size.height() / 2), size);
    return QStyle::visualRect(direction, within, r);
}

QRect FolderStatusDelegate::errorsListRect(QRect within)
{
    // Moving the top leaves the bottom where it is, so the rectangle shrinks to the part below the
    // fixed lines.
    within.setTop(within.top() + folderRowBaseHeight(QFont()));
    return within;
}

QRect FolderStatusDelegate::optionsButtonRect(QRect within, Qt::LayoutDirection direction)
{
    // Limits the centring to the fixed part of the row, so the button does not slide down when
    // message boxes make the row taller.
    within.setHeight(folderRowBaseHeight(QFont()));
    QStyleOptionToolButton opt;
    const int e = QApplication::style()->pixelMetric(QStyle::PM_ButtonIconSize);
    opt.rect.setSize(QSize(e, e));
    const QSize size = QApplication::style()->sizeFromContents(QStyle::CT_ToolButton, &opt, opt.rect.size());
    const int margin = QApplication::style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing);
    const QRect r(
        QPoint(within.right() - size.width() - margin, within.top() + within.height() / 2 - size.height() / 2), size);
    return QStyle::visualRect(direction, within, r);
}

QSize FolderStatusDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const Measures m(option.font);
    const auto *model = qobject_cast<const FolderStatusModel *>(index.model());
    // An index from another kind of model is treated as a label, which leads to the default size
    // below.
    const auto kind = model ? model->classify(index) : FolderStatusModel::LabelItem;
    if (kind == FolderStatusModel::AddButtonItem) {
        const QFontMetrics fm(QApplication::font("QPushButton"));
        QStyleOptionButton opt;
        static_cast<QStyleOption &>(opt) = option;
        opt.text = addFolderText();
        // The extra header line height is free space around the button, which addButtonRect()
        // divides evenly above and below.
        return QApplication::style()->sizeFromContents(
                   QStyle::CT_PushButton, &opt, fm.size(Qt::TextSingleLine, opt.text)) +
            QSize(0, m.hm.height());
    }
    if (kind != FolderStatusModel::RootFolderItem) {
        return QStyledItemDelegate::sizeHint(option, index);
    }
    // The row is as wide as the view shows it; before the view knows, its viewport less the
    // indentation of a top-level row.
    QRect rowRect = option.rect;
    if (rowRect.width() <= 0) {
        if (const auto *view = qobject_cast<const QTreeView *>(option.widget))
            rowRect.setWidth(view->viewport()->width() - (view->rootIsDecorated() ? view->indentation() : 0));
    }
    // Wrapping depends on the width, so a narrower row can need more lines and a greater height
    // for the same messages.
    const int textWidth = messageTextWidth(m, rowRect);
    int h = folderRowBaseHeight(option.font);
    // These are the three lists that paint() draws as boxes. A further list has to be added in
    // both places, or its box would run into the next row.
    for (const int role : {FolderStatusModel::ConflictMessagesRole, FolderStatusModel::ErrorMessagesRole,
             FolderStatusModel::InfoMessagesRole}) {
        const auto list = index.data(role).toStringList();
        if (!list.isEmpty()) {
            // Two margins lie inside the box and one follows it. Texts of 32 pixels in total
            // therefore add 12 + 32 = 44.
            h += 3 * m.margin + messagesHeight(m, option.font, list, textWidth);
        }
    }
    return {0, h};
}

void FolderStatusDelegate::outlineCheckBox(
    QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // Fusion frames a check box in the window colour darkened and fills it with the base
    // colour: on a dark palette both are the row's own colour, and an unticked box is
    // invisible. It gets a frame in the text colour there.
    const QStyle *style = option.widget ? option.widget->style() : QApplication::style();
    if (!index.data(Qt::CheckStateRole).isValid() || !Theme::isDarkColor(option.palette.color(QPalette::Base)) ||
        style->objectName().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0) {
        return;
    }
    QStyleOptionViewItem checkOption = option;
    // Fills in the check state and the other item features, without which the style could not tell
    // where the indicator lies.
    initStyleOption(&checkOption, index);
    const QRect box = style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &checkOption, option.widget);
    painter->save();
    QColor frame = option.palette.color(QPalette::Text);
    frame.setAlpha(160);
    painter->setPen(frame);
    painter->setBrush(Qt::NoBrush);
    // An outline one pixel wide reaches one pixel beyond the rectangle's size at the right and
    // bottom, so both edges are pulled in.
    painter->drawRect(box.adjusted(0, 0, -1, -1));
    painter->restore();
}

void FolderStatusDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem opt = option;
    const bool isAddButton = index.data(FolderStatusModel::AddButtonRole).toBool();
    if (isAddButton) {
        opt.showDecorationSelected = false;
    }
    // The base class paints first, because background and selection would otherwise cover what is
    // drawn below. Rows that are neither the add button nor a folder are finished after the check
    // box outline.
    QStyledItemDelegate::paint(painter, opt, index);
    outlineCheckBox(painter, opt, index);

    if (isAddButton) {
        QStyleOptionButton button;
        static_cast<QStyleOption &>(button) = option;
        // The button looks pressed only while the mouse is over the row where it is held down;
        // dragging off the row raises it again.
        if (option.state & QStyle::State_Enabled && option.state & QStyle::State_MouseOver && index == _pressedIndex) {
            button.state |= QStyle::State_Sunken;
        } else {
            button.state |= QStyle::State_Raised;
        }
        button.text = addFolderText();
        // Must follow the copy of the option above, which sets the rectangle to the whole row.
        button.rect = addButtonRect(option.rect, option.direction);
        painter->save();
        painter->setFont(QApplication::font("QPushButton"));
        QApplication::style()->drawControl(QStyle::CE_PushButton, &button, painter, option.widget);
        painter->restore();
        return;
    }
    const auto *model = qobject_cast<const FolderStatusModel *>(index.model());
    if (!model || model->classify(index) != FolderStatusModel::RootFolderItem) {
        return;
    }
    painter->save();
    const QFont font = option.font;
    const QFont hFont = headerFont(font);
    const Measures m(font);
    const QRect r = option.rect;

    const auto statusIcon = index.data(FolderStatusModel::StatusIconRole).value<QIcon>();
    const QString aliasText = index.data(FolderStatusModel::HeaderTextRole).toString();
    const QString pathText = index.data(FolderStatusModel::FolderPathRole).toString();
    const QString syncText = index.data(FolderStatusModel::SyncTextRole).toString();
    const auto conflictTexts = index.data(FolderStatusModel::ConflictMessagesRole).toStringList();
    const auto errorTexts = index.data(FolderStatusModel::ErrorMessagesRole).toStringList();
    const auto infoTexts = index.data(FolderStatusModel::InfoMessagesRole).toStringList();
    const int overallPercent = index.data(FolderStatusModel::OverallPercentRole).toInt();
    const QString overallString = index.data(FolderStatusModel::OverallSyncStringRole).toString();
    const QString itemString = index.data(FolderStatusModel::ItemProgressStringRole).toString();
    const int warningCount = index.data(FolderStatusModel::WarningCountRole).toInt();
    const bool syncOngoing = index.data(FolderStatusModel::SyncRunningRole).toBool();
    const bool connected = index.data(FolderStatusModel::AccountConnectedRole).toBool();

    QRect headerRect = r;
    // The three lines are placed from top to bottom, as each top depends on the bottom before it.
    // Their left edges wait until the icon's width is known.
    headerRect.setTop(r.top() + m.headerMargin);
    headerRect.setBottom(headerRect.top() + m.hm.height());
    headerRect.setRight(r.right() - m.headerMargin);
    QRect syncRect = headerRect;
    syncRect.setTop(headerRect.bottom() + m.margin);
    syncRect.setBottom(syncRect.top() + m.fm.height());
    QRect pathRect = syncRect;
    pathRect.setTop(syncRect.bottom() + m.margin);
    pathRect.setBottom(pathRect.top() + m.fm.height());
    QRect iconRect = r;
    iconRect.setLeft(r.left() + m.headerMargin);
    iconRect.setTop(r.top() + m.headerMargin);
    iconRect.setBottom(pathRect.bottom());
    // The icon is a square as high as the three lines together. In a row starting at 0 it spans 10
    // to 70 both ways, so the text begins at 70 + 10 = 80.
    iconRect.setWidth(iconRect.height());
    const int textLeft = iconRect.right() + m.headerMargin;
    headerRect.setLeft(textLeft);
    syncRect.setLeft(textLeft);
    pathRect.setLeft(textLeft);
    const QRect optionsRect = optionsButtonRect(r, option.direction);

    const auto iconMode = connected ? QIcon::Normal : QIcon::Disabled;
    const QPixmap pm = statusIcon.pixmap(iconRect.width(), iconRect.width(), iconMode, QIcon::Off);
    painter->drawPixmap(QStyle::visualRect(option.direction, r, iconRect).left(), iconRect.top(), pm);
    if (warningCount > 0 && syncOngoing) {
        // The warning sign lies over the lower leading corner of the status icon; with the icon's
        // bottom at 70 it covers 53 to 68.
        QRect warnRect(iconRect.left(), iconRect.bottom() - 17, 16, 16);
        const QPixmap warn = QIcon(QStringLiteral(":/client/theme/warning")).pixmap(16, 16, iconMode, QIcon::Off);
        painter->drawPixmap(QStyle::visualRect(option.direction, r, warnRect).topLeft(), warn);
    }

    // The colour group follows the row's state: disabled, in the active window, or in a window
    // without focus. The text then keeps its contrast against the selection as well.
    auto cg = QPalette::Disabled;
    if (option.state & QStyle::State_Enabled) {
        cg = (option.state & QStyle::State_Active) ? QPalette::Active : QPalette::Inactive;
    }
    painter->setPen(
        option.palette.color(cg, (option.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text));

    painter->setFont(hFont);
    painter->drawText(QStyle::visualRect(option.direction, r, headerRect), Qt::AlignLeft,
        m.hm.elidedText(aliasText, Qt::ElideRight, headerRect.width()));
    painter->setFont(font);

    // The sync and path lines give way as soon as one progress string is set, because the bar
    // below is drawn in their place.
    if (overallString.isEmpty() && itemString.isEmpty()) {
        painter->drawText(QStyle::visualRect(option.direction, r, syncRect), Qt::AlignLeft,
            m.fm.elidedText(syncText, Qt::ElideRight, syncRect.width()));
        // Cut in the middle, a long path still shows both its beginning and its last folder.
        painter->drawText(QStyle::visualRect(option.direction, r, pathRect), Qt::AlignLeft,
            m.fm.elidedText(pathText, Qt::ElideMiddle, pathRect.width()));
    }

    // The icon ends level with the path line, so this is the row's top plus folderRowBaseHeight().
    // The calls below move y down past the boxes they draw, which is why their order is the order
    // on screen.
    int y = iconRect.bottom() + m.margin;
    if (!conflictTexts.isEmpty()) {
        drawMessageBox(painter, m, iconRect, r, &y, conflictTexts, QColor(186, 186, 77), font, option.direction);
    }
    if (!errorTexts.isEmpty()) {
        drawMessageBox(painter, m, iconRect, r, &y, errorTexts, QColor(187, 77, 77), font, option.direction);
    }
    if (!infoTexts.isEmpty()) {
        drawMessageBox(painter, m, iconRect, r, &y, infoTexts, QColor(77, 77, 186), font, option.direction);
    }

    if (!overallString.isEmpty() || !itemString.isEmpty()) {
        const int fileHeight = m.fm.boundingRect(tr("File")).height();
        // The width leaves room for the options button at the row's end. With a right edge of 399,
        // text at 80 and a button 24 wide, it is 399 - 80 - 10 - 24 - 8 = 277.
        const QRect barRect(
            textLeft, syncRect.top(), r.right() - textLeft - m.headerMargin - optionsRect.width() - 2 * m.margin, 7);
        painter->save();
        QStyleOptionProgressBar pBarOpt;
        pBarOpt.state = option.state | QStyle::State_Horizontal;
        pBarOpt.minimum = 0;
        pBarOpt.maximum = 100;
        pBarOpt.progress = overallPercent;
        pBarOpt.orientation = Qt::Horizontal;
        pBarOpt.rect = QStyle::visualRect(option.direction, r, barRect);
        QApplication::style()->drawControl(QStyle::CE_ProgressBar, &pBarOpt, painter, option.widget);
        QRect textRect(barRect.left(), barRect.bottom() + m.margin, barRect.width(), fileHeight);
        QFont progressFont = font;
        // The test keeps the reduced size above zero and leaves a font sized in pixels alone.
        if (progressFont.pointSize() > 2) {
            progressFont.setPointSize(progressFont.pointSize() - 2);
        }
        painter->setFont(progressFont);
        painter->drawText(
            QStyle::visualRect(option.direction, r, textRect), Qt::AlignLeft | Qt::AlignVCenter, overallString);
        painter->restore();
    }
    painter->restore();

    QStyleOptionToolButton btnOpt;
    btnOpt.state = option.state;
    // Selection and focus belong to the row; passed on, they would make the button itself look
    // selected or focused.
    btnOpt.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
    btnOpt.state |= QStyle::State_Raised;
    btnOpt.arrowType = Qt::NoArrow;
    btnOpt.subControls = QStyle::SC_ToolButton;
    btnOpt.rect = optionsRect;
    btnOpt.icon = _moreIcon;
    const int e = QApplication::style()->pixelMetric(QStyle::PM_ButtonIconSize);
    btnOpt.iconSize = QSize(e, e);
    QApplication::style()->drawComplexControl(QStyle::CC_ToolButton, &btnOpt, painter);
}

bool FolderStatusDelegate::editorEvent(
    QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option, const QModelIndex &index)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
        if (const auto *view = qobject_cast<const QAbstractItemView *>(option.widget)) {
            auto *me = static_cast<QMouseEvent *>(event);
            QModelIndex pressedIndex;
            // A move with no button held gives an invalid index, which clears a press whose
            // release never arrived here.
            if (me->buttons()) {
                pressedIndex = view->indexAt(me->pos());
            }
            if (_pressedIndex != pressedIndex) {
                _pressedIndex = pressedIndex;
                // The old and the new row both change their look, so the whole viewport is
                // repainted, and only when the index really changed.
                view->viewport()->update();
            }
        }
        break;
    case QEvent::MouseButtonRelease:
        _pressedIndex = QModelIndex();
        break;
    default:
        break;
    }
    // The press is only recorded, not consumed: the base class still handles the event, so check
    // boxes keep reacting to clicks.
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

} // namespace TBK
