#pragma once

#include <QDate>
#include <QObject>

namespace TBK {
namespace Quick {

/**
 * A date typed in the user's short date format, turned into a date and back, kept
 * within optional limits. The millisecond properties are the start of the date in UTC;
 * a limit given in milliseconds is read the same way, so that the start of a day in UTC
 * names that day whatever the local time zone.
 */
class DateFieldBackend : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QDate date READ date WRITE setDate NOTIFY dateChanged)
    Q_PROPERTY(qint64 dateMsecs READ dateMsecs WRITE setDateMsecs NOTIFY dateMsecsChanged)
    Q_PROPERTY(QString dateString READ dateString WRITE setDateString NOTIFY dateStringChanged)
    Q_PROPERTY(QDate minimumDate READ minimumDate WRITE setMinimumDate NOTIFY minimumDateChanged)
    Q_PROPERTY(qint64 minimumDateMsecs READ minimumDateMsecs WRITE setMinimumDateMsecs NOTIFY minimumDateMsecsChanged)
    Q_PROPERTY(QDate maximumDate READ maximumDate WRITE setMaximumDate NOTIFY maximumDateChanged)
    Q_PROPERTY(qint64 maximumDateMsecs READ maximumDateMsecs WRITE setMaximumDateMsecs NOTIFY maximumDateMsecsChanged)
    Q_PROPERTY(bool validDate READ validDate NOTIFY validDateChanged)

public:
    explicit DateFieldBackend(QObject *parent = nullptr);
    ~DateFieldBackend() override;

    QDate date() const { return _date; }
    qint64 dateMsecs() const;
    QString dateString() const;
    QDate minimumDate() const { return _minimumDate; }
    qint64 minimumDateMsecs() const;
    QDate maximumDate() const { return _maximumDate; }
    qint64 maximumDateMsecs() const;
    bool validDate() const;

    QString dateFormat() const { return _dateFormat; }
    QString leadingZeroesDateFormat() const { return _leadingZeroesDateFormat; }

    /// The display and second parsing formats made from a locale's short date format.
    static QPair<QString, QString> formatsFor(const QString &shortFormat);

public slots:
    void setDate(const QDate &date);
    void setDateMsecs(qlonglong dateMsecs);
    void setDateString(const QString &dateString);
    void setMinimumDate(const QDate &minimumDate);
    void setMinimumDateMsecs(qlonglong minimumDateMsecs);
    void setMaximumDate(const QDate &maximumDate);
    void setMaximumDateMsecs(qlonglong maximumDateMsecs);

signals:
    void dateChanged();
    void dateMsecsChanged();
    void dateStringChanged();
    void minimumDateChanged();
    void minimumDateMsecsChanged();
    void maximumDateChanged();
    void maximumDateMsecsChanged();
    void validDateChanged();

private:
    QDate _date = QDate::currentDate();
    QDate _minimumDate;
    QDate _maximumDate;
    QString _dateFormat;
    QString _leadingZeroesDateFormat;
};

} // namespace Quick
} // namespace TBK
