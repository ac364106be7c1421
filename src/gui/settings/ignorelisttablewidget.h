#pragma once

#include <QWidget>

#include <memory>

class QPushButton;
class QTableWidget;

namespace TBK {

namespace Ui {
class IgnoreListTableWidget;
}

/**
 * A table of ignore patterns with an "Allow Deletion" box each, and the reading and
 * writing of one exclude-list file. Every pattern survives a write and a read with the
 * same meaning: a pattern that itself begins with "]" or "#" is written in a form the
 * exclude rules read as that pattern, and read back in that written form, unescaped
 * nowhere.
 */
class IgnoreListTableWidget : public QWidget
{
    Q_OBJECT
public:
    explicit IgnoreListTableWidget(QWidget *parent = nullptr);
    ~IgnoreListTableWidget() override;

    int appendPattern(const QString &pattern, bool deletable, bool readOnly);
    void loadPatternFile(const QString &file, bool readOnly);

    QTableWidget *table() const;
    QPushButton *removeButton() const;
    QPushButton *removeAllButton() const;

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
    std::unique_ptr<Ui::IgnoreListTableWidget> _ui;
};

} // namespace TBK
