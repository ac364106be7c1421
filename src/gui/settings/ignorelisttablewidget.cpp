#include "settings/ignorelisttablewidget.h"

#include "base/userprompt.h"
#include "filesystembase.h"
#include "folders/folder.h"
#include "folders/folderman.h"

#include <QFile>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QSaveFile>
#include <QSpacerItem>
#include <QTableWidget>

namespace TBK {

Q_LOGGING_CATEGORY(lcIgnoreList, "pellaris.gui.ignorelist", QtInfoMsg)

namespace {
constexpr int patternCol = 0;
constexpr int deletableCol = 1;
// The exclude rules read "\#" as "#" and "[\]]" as a literal "]": the forms in which a
// pattern that begins with a comment or a deletion mark is written.
const QString escapedHash = QStringLiteral("\\#");
const QString escapedBracket = QStringLiteral("[\\]]");
// An exclude list is a short text file; a bigger one is not read into the table.
constexpr qint64 maxListSize = 4 * 1024 * 1024;
} // namespace

IgnoreListTableWidget::IgnoreListTableWidget(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("TBK__IgnoreListTableWidget"));
    resize(342, 378);
    setWindowTitle(tr("IgnoreListTableWidget"));
    auto *grid = new QGridLayout(this);
    grid->setObjectName(QStringLiteral("gridLayout_2"));
    _table = new QTableWidget(0, 2, this);
    _table->setObjectName(QStringLiteral("tableWidget"));
    _table->setHorizontalHeaderLabels({tr("Pattern"), tr("Allow Deletion")});
    _table->setSelectionMode(QAbstractItemView::SingleSelection);
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->addWidget(_table, 0, 0, 4, 1);
    _addPushButton = new QPushButton(tr("Add"), this);
    _addPushButton->setObjectName(QStringLiteral("addPushButton"));
    grid->addWidget(_addPushButton, 0, 1);
    _removePushButton = new QPushButton(tr("Remove"), this);
    _removePushButton->setObjectName(QStringLiteral("removePushButton"));
    grid->addWidget(_removePushButton, 1, 1);
    _removeAllPushButton = new QPushButton(tr("Remove all"), this);
    _removeAllPushButton->setObjectName(QStringLiteral("removeAllPushButton"));
    grid->addWidget(_removeAllPushButton, 2, 1);
    grid->addItem(new QSpacerItem(20, 322, QSizePolicy::Minimum, QSizePolicy::Expanding), 3, 1);
    _descriptionLabel = new QLabel(this);
    _descriptionLabel->setObjectName(QStringLiteral("descriptionLabel"));
    _descriptionLabel->setWordWrap(true);
    _descriptionLabel->setTextFormat(Qt::PlainText);
    _descriptionLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    grid->addWidget(_descriptionLabel, 4, 0, 1, 2);

    _descriptionLabel->setText(tr("Files or folders matching a pattern will not be synchronized.\n\nItems where "
                                  "deletion is allowed will be deleted if they prevent a directory from being "
                                  "removed. This is useful for meta data."));
    _removePushButton->setEnabled(false);
    _removeAllPushButton->setEnabled(false);
    connect(_table, &QTableWidget::itemSelectionChanged, this, &IgnoreListTableWidget::slotItemSelectionChanged);
    connect(_removePushButton, &QAbstractButton::clicked, this, &IgnoreListTableWidget::slotRemoveCurrentItem);
    connect(_addPushButton, &QAbstractButton::clicked, this, &IgnoreListTableWidget::slotAddPattern);
    connect(_removeAllPushButton, &QAbstractButton::clicked, this, &IgnoreListTableWidget::slotRemoveAllItems);
    _table->resizeColumnsToContents();
    _table->horizontalHeader()->setSectionResizeMode(patternCol, QHeaderView::Stretch);
    _table->verticalHeader()->setVisible(false);
}

IgnoreListTableWidget::~IgnoreListTableWidget() = default;

QByteArray IgnoreListTableWidget::lineForPattern(const QString &pattern, bool deletable)
{
    QString line;
    if (deletable) {
        line = QLatin1Char(']') + pattern;
    } else if (pattern.startsWith(QLatin1Char('#'))) {
        line = QLatin1Char('\\') + pattern;
    } else if (pattern.startsWith(QLatin1Char(']'))) {
        // A bare leading "]" would be read as the deletion mark.
        line = escapedBracket + pattern.mid(1);
    } else {
        line = pattern;
    }
    return line.toUtf8() + '\n';
}

bool IgnoreListTableWidget::patternForLine(QString line, QString *pattern, bool *deletable)
{
    if (line.endsWith(QLatin1Char('\n'))) {
        line.chop(1);
    }
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
        return false;
    }
    *deletable = line.startsWith(QLatin1Char(']'));
    if (*deletable) {
        line.remove(0, 1);
    } else if (line.startsWith(escapedHash)) {
        line.remove(0, 1);
    } else if (line.startsWith(escapedBracket)) {
        line = QLatin1Char(']') + line.mid(escapedBracket.size());
    }
    *pattern = line;
    return true;
}

int IgnoreListTableWidget::appendPattern(const QString &pattern, bool deletable, bool readOnly)
{
    const int newRow = _table->rowCount();
    _table->setRowCount(newRow + 1);
    auto *patternItem = new QTableWidgetItem;
    patternItem->setText(pattern);
    _table->setItem(newRow, patternCol, patternItem);
    auto *deletableItem = new QTableWidgetItem;
    deletableItem->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    deletableItem->setCheckState(deletable ? Qt::Checked : Qt::Unchecked);
    _table->setItem(newRow, deletableCol, deletableItem);
    if (readOnly) {
        patternItem->setFlags(patternItem->flags() ^ Qt::ItemIsEnabled);
        deletableItem->setFlags(deletableItem->flags() ^ Qt::ItemIsEnabled);
    }
    _removeAllPushButton->setEnabled(true);
    return newRow;
}

void IgnoreListTableWidget::loadPatternFile(const QString &file, bool readOnly)
{
    QFile ignores(file);
    if (!ignores.open(QIODevice::ReadOnly)) {
        return;
    }
    if (ignores.size() > maxListSize) {
        qCWarning(lcIgnoreList) << "Exclude list too big to edit:" << file;
        return;
    }
    while (!ignores.atEnd()) {
        QString pattern;
        bool deletable = false;
        if (patternForLine(QString::fromUtf8(ignores.readLine()), &pattern, &deletable)) {
            appendPattern(pattern, deletable, readOnly);
        }
    }
}

void IgnoreListTableWidget::slotRemoveAllItems()
{
    _table->setRowCount(0);
    _removeAllPushButton->setEnabled(false);
    _removePushButton->setEnabled(false);
}

bool IgnoreListTableWidget::slotWriteIgnoreFile(const QString &file)
{
    QByteArray content;
    for (int row = 0; row < _table->rowCount(); ++row) {
        const auto *patternItem = _table->item(row, patternCol);
        const auto *deletableItem = _table->item(row, deletableCol);
        if (!patternItem || !(patternItem->flags() & Qt::ItemIsEnabled) || patternItem->text().isEmpty()) {
            continue;
        }
        content += lineForPattern(patternItem->text(), deletableItem && deletableItem->checkState() == Qt::Checked);
    }
    // Written whole or not at all: a failed write leaves the old list in place. A link
    // in place of the list is replaced, never written through.
    bool ok = false;
    QString error;
    {
        if (QFileInfo(file).isSymLink()) {
            FileSystem::remove(file, &error);
        }
        QSaveFile saveFile(file);
        ok = saveFile.open(QIODevice::WriteOnly) && FileSystem::writeAll(saveFile, content, &error) &&
            FileSystem::commit(saveFile, &error);
        if (!ok && error.isEmpty()) {
            error = saveFile.errorString();
        }
    }
    if (!ok) {
        qCWarning(lcIgnoreList) << "Could not write" << file << error;
        UserPrompt::tell(UserPrompt::Kind::Warning, tr("Could not open file"),
            tr("Cannot write changes to \"%1\".").arg(file), this);
    }
    if (auto *folderMan = FolderMan::instance()) {
        for (auto *folder : folderMan->map()) {
            folder->journalDb().forceRemoteDiscoveryNextSync();
            folderMan->scheduleFolder(folder);
        }
    }
    return ok;
}

void IgnoreListTableWidget::slotItemSelectionChanged()
{
    auto *item = _table->currentItem();
    _removePushButton->setEnabled(item && (item->flags() & Qt::ItemIsEnabled));
}

void IgnoreListTableWidget::slotRemoveCurrentItem()
{
    _table->removeRow(_table->currentRow());
    // Remove all stays usable while any row is left, fixed rows included.
    _removeAllPushButton->setEnabled(_table->rowCount() > 0);
}

void IgnoreListTableWidget::slotAddPattern()
{
    bool okClicked = false;
    const QString pattern =
        UserPrompt::getText(tr("Add Ignore Pattern"), tr("Add a new ignore pattern:"), QString(), &okClicked, this);
    if (!okClicked || pattern.isEmpty()) {
        return;
    }
    appendPattern(pattern, false, false);
    _table->scrollToBottom();
}

} // namespace TBK
