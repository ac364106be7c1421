#include "settings/ignorelisttablewidget.h"

#include "base/userprompt.h"
#include "filesystembase.h"
#include "folders/folder.h"
#include "folders/folderman.h"

#include "ui_ignorelisttablewidget.h"

#include <QFile>
#include <QHeaderView>
#include <QLoggingCategory>
#include <QPushButton>
#include <QSaveFile>
#include <QTableWidget>

namespace TBK {

Q_LOGGING_CATEGORY(lcIgnoreList, "pellaris.gui.ignorelist", QtInfoMsg)

namespace {
constexpr int patternCol = 0;
constexpr int deletableCol = 1;
// The exclude rules read "[\]]" as a literal "]": the form in which a pattern that begins
// with the deletion mark is written.
const QString escapedBracket = QStringLiteral("[\\]]");
// An exclude list is a short text file; a bigger one is not read into the table.
constexpr qint64 maxListSize = 4 * 1024 * 1024;
} // namespace

IgnoreListTableWidget::IgnoreListTableWidget(QWidget *parent)
    : QWidget(parent)
    , _ui(std::make_unique<Ui::IgnoreListTableWidget>())
{
    _ui->setupUi(this);
    _ui->removePushButton->setEnabled(false);
    _ui->removeAllPushButton->setEnabled(false);
    connect(
        _ui->tableWidget, &QTableWidget::itemSelectionChanged, this, &IgnoreListTableWidget::slotItemSelectionChanged);
    connect(_ui->removePushButton, &QAbstractButton::clicked, this, &IgnoreListTableWidget::slotRemoveCurrentItem);
    connect(_ui->addPushButton, &QAbstractButton::clicked, this, &IgnoreListTableWidget::slotAddPattern);
    connect(_ui->removeAllPushButton, &QAbstractButton::clicked, this, &IgnoreListTableWidget::slotRemoveAllItems);
    _ui->tableWidget->resizeColumnsToContents();
    _ui->tableWidget->horizontalHeader()->setSectionResizeMode(patternCol, QHeaderView::Stretch);
    _ui->tableWidget->verticalHeader()->setVisible(false);
}

IgnoreListTableWidget::~IgnoreListTableWidget() = default;

QTableWidget *IgnoreListTableWidget::table() const
{
    return _ui->tableWidget;
}

QPushButton *IgnoreListTableWidget::removeButton() const
{
    return _ui->removePushButton;
}

QPushButton *IgnoreListTableWidget::removeAllButton() const
{
    return _ui->removeAllPushButton;
}

QByteArray IgnoreListTableWidget::lineForPattern(const QString &pattern, bool deletable)
{
    QString line;
    if (deletable) {
        line = QLatin1Char(']') + pattern;
    } else if (pattern.startsWith(QLatin1Char('#'))) {
        line = QLatin1Char('\\') + pattern;
    } else if (pattern.startsWith(QLatin1Char(']'))) {
        // Written bare, the leading "]" would be read back, and matched by the exclude rules,
        // as the deletion mark: the pattern would lose its first character and let the sync
        // delete what it matches. The escaped form excludes the same names and nothing more.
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
    // Nothing is unescaped: a pattern stored as "\#temp" shows as written, the form the
    // exclude rules read, and is written back unchanged.
    *deletable = line.startsWith(QLatin1Char(']'));
    if (*deletable) {
        line.remove(0, 1);
    }
    *pattern = line;
    return true;
}

int IgnoreListTableWidget::appendPattern(const QString &pattern, bool deletable, bool readOnly)
{
    const int newRow = _ui->tableWidget->rowCount();
    _ui->tableWidget->setRowCount(newRow + 1);
    auto *patternItem = new QTableWidgetItem;
    patternItem->setText(pattern);
    _ui->tableWidget->setItem(newRow, patternCol, patternItem);
    auto *deletableItem = new QTableWidgetItem;
    deletableItem->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    deletableItem->setCheckState(deletable ? Qt::Checked : Qt::Unchecked);
    _ui->tableWidget->setItem(newRow, deletableCol, deletableItem);
    if (readOnly) {
        patternItem->setFlags(patternItem->flags() ^ Qt::ItemIsEnabled);
        deletableItem->setFlags(deletableItem->flags() ^ Qt::ItemIsEnabled);
    }
    _ui->removeAllPushButton->setEnabled(true);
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
    _ui->tableWidget->setRowCount(0);
    _ui->removeAllPushButton->setEnabled(false);
    _ui->removePushButton->setEnabled(false);
}

bool IgnoreListTableWidget::slotWriteIgnoreFile(const QString &file)
{
    QByteArray content;
    for (int row = 0; row < _ui->tableWidget->rowCount(); ++row) {
        const auto *patternItem = _ui->tableWidget->item(row, patternCol);
        const auto *deletableItem = _ui->tableWidget->item(row, deletableCol);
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
        // Over the window the list's dialog came from: that dialog closes with the write.
        UserPrompt::notify(UserPrompt::Kind::Warning, tr("Could not open file"),
            tr("Cannot write changes to \"%1\".").arg(file), window()->parentWidget());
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
    auto *item = _ui->tableWidget->currentItem();
    _ui->removePushButton->setEnabled(item && (item->flags() & Qt::ItemIsEnabled));
}

void IgnoreListTableWidget::slotRemoveCurrentItem()
{
    _ui->tableWidget->removeRow(_ui->tableWidget->currentRow());
    // Exactly three rows left (in the editor: its fixed patterns alone) disable Remove all,
    // in every table alike; at any other count it keeps the state it had.
    if (_ui->tableWidget->rowCount() == 3) {
        _ui->removeAllPushButton->setEnabled(false);
    }
}

void IgnoreListTableWidget::slotAddPattern()
{
    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::TextInput;
    request.title = tr("Add Ignore Pattern");
    request.text = tr("Add a new ignore pattern:");
    UserPrompt::open(
        request, this,
        [this](const QVariant &answer) {
            const QString pattern = answer.toString();
            if (pattern.isEmpty()) {
                return;
            }
            appendPattern(pattern, false, false);
            _ui->tableWidget->scrollToBottom();
        },
        this);
}

} // namespace TBK
