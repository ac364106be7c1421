#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QTableWidget;

namespace TBK {

/**
 * A table of ignore patterns with an "Allow Deletion" box each, and the reading and
 * writing of one exclude-list file. Every pattern survives a write and a read with the
 * same meaning: a pattern that itself begins with "]" or "#" is written in a form the
 * exclude rules read as that pattern, and read back as the same text.
 */
class IgnoreListTableWidget : public QWidget
{
    Q_OBJECT
public:
    explicit IgnoreListTableWidget(QWidget *parent = nullptr);
    ~IgnoreListTableWidget() override;

    int appendPattern(const QString &pattern, bool deletable, bool readOnly);
    void loadPatternFile(const QString &file, bool readOnly);

    QTableWidget *table() const { return _table; }
    QPushButton *removeButton() const { return _removePushButton; }
    QPushButton *removeAllButton() const { return _removeAllPushButton; }

    /// The line written for a pattern, and the pattern and flag a line is read as.
    static QByteArray lineForPattern(const QString &pattern, bool deletable);
    static bool patternForLine(QString line, QString *pattern, bool *deletable);

public slots:
    void slotRemoveAllItems();
    /// Writes the table to `file`; false (after telling the user) when it could not.
    bool slotWriteIgnoreFile(const QString &file);

private slots:
    void slotItemSelectionChanged();
    void slotRemoveCurrentItem();
    void slotAddPattern();

private:
    QTableWidget *_table;
    QPushButton *_addPushButton;
    QPushButton *_removePushButton;
    QPushButton *_removeAllPushButton;
    QLabel *_descriptionLabel;
};

} // namespace TBK
