/*
 * Holds one date with an optional lower and upper limit, each readable as a QDate and as UTC
 * milliseconds. The setters for text and milliseconds convert their input and end in the setters
 * taking a QDate, which compare, store and emit. A date outside the limits is kept and only
 * reported through validDate, so a new limit can change that answer while the date stays the same.
 */
#include "filedetails/datefieldbackend.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

namespace TBK {
namespace Quick {

namespace {
// An invalid date gives 0, the same number as 1 January 1970.
qint64 startOfDayUtc(const QDate &date)
{
    return date.isValid() ? date.startOfDay(Qt::UTC).toMSecsSinceEpoch() : 0;
}

QDate utcDateOf(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC).date();
}
} // namespace

// Widens a two-digit year, then derives a second format with a two-digit month: "M/d/yy" gives
// "M/d/yyyy" and "MM/d/yyyy". The look-arounds accept only a run of exactly two y or one M, so
// "yyyy", "MM" and "MMM" stay as they are.
QPair<QString, QString> DateFieldBackend::formatsFor(const QString &shortFormat)
{
    QString dateFormat = shortFormat;
    // Years always show four digits.
    static const QRegularExpression twoDigitYear(QStringLiteral("(?<!y)y{2}(?!y)"));
    const auto yearMatch = twoDigitYear.match(dateFormat);
    if (yearMatch.hasMatch())
        dateFormat.replace(yearMatch.capturedStart(), yearMatch.capturedLength(), QStringLiteral("yyyy"));

    QString leadingZeroes = dateFormat;
    static const QRegularExpression singleMonth(QStringLiteral("(?<!M)M{1}(?!M)"));
    const auto monthMatch = singleMonth.match(leadingZeroes);
    if (monthMatch.hasMatch())
        leadingZeroes.replace(monthMatch.capturedStart(), monthMatch.capturedLength(), QStringLiteral("MM"));
    return {dateFormat, leadingZeroes};
}

DateFieldBackend::DateFieldBackend(QObject *parent)
    : QObject(parent)
{
    const auto formats = formatsFor(QLocale::system().dateFormat(QLocale::ShortFormat));
    _dateFormat = formats.first;
    _leadingZeroesDateFormat = formats.second;
}

DateFieldBackend::~DateFieldBackend() = default;

qint64 DateFieldBackend::dateMsecs() const
{
    return startOfDayUtc(_date);
}

QString DateFieldBackend::dateString() const
{
    return _date.toString(_dateFormat);
}

qint64 DateFieldBackend::minimumDateMsecs() const
{
    return startOfDayUtc(_minimumDate);
}

qint64 DateFieldBackend::maximumDateMsecs() const
{
    return startOfDayUtc(_maximumDate);
}

bool DateFieldBackend::validDate() const
{
    if (!_date.isValid())
        return false;
    // A limit whose milliseconds are not above 0 is passed over, so 0 given to a millisecond
    // setter means no limit. The limit day itself is allowed.
    if (_minimumDate.isValid() && minimumDateMsecs() > 0 && _date < _minimumDate)
        return false;
    if (_maximumDate.isValid() && maximumDateMsecs() > 0 && _date > _maximumDate)
        return false;
    return true;
}

void DateFieldBackend::setDate(const QDate &date)
{
    if (_date == date)
        return;
    _date = date;
    emit dateChanged();
    emit dateMsecsChanged();
    emit dateStringChanged();
    emit validDateChanged();
}

void DateFieldBackend::setDateMsecs(qlonglong dateMsecs)
{
    // The parameter hides the method of the same name, hence this->.
    if (dateMsecs == this->dateMsecs())
        return;
    // The time of day is dropped: 90000000 is 01:00 on 2 January 1970, and dateMsecs then returns
    // 86400000.
    setDate(utcDateOf(dateMsecs));
}

void DateFieldBackend::setDateString(const QString &dateString)
{
    const QLocale locale = QLocale::system();
    QDate date = locale.toDate(dateString, _dateFormat);
    // Text that fits neither format is stored as an invalid date, which makes validDate false.
    if (!date.isValid())
        date = locale.toDate(dateString, _leadingZeroesDateFormat);
    setDate(date);
}

void DateFieldBackend::setMinimumDate(const QDate &minimumDate)
{
    if (_minimumDate == minimumDate)
        return;
    _minimumDate = minimumDate;
    emit minimumDateChanged();
    emit minimumDateMsecsChanged();
    emit validDateChanged();
}

void DateFieldBackend::setMinimumDateMsecs(qlonglong minimumDateMsecs)
{
    if (minimumDateMsecs == this->minimumDateMsecs())
        return;
    // Read as the UTC date, like the date itself: the start of tomorrow in UTC names
    // tomorrow, not today west of Greenwich.
    setMinimumDate(utcDateOf(minimumDateMsecs));
}

void DateFieldBackend::setMaximumDate(const QDate &maximumDate)
{
    if (_maximumDate == maximumDate)
        return;
    _maximumDate = maximumDate;
    emit maximumDateChanged();
    emit maximumDateMsecsChanged();
    emit validDateChanged();
}

void DateFieldBackend::setMaximumDateMsecs(qlonglong maximumDateMsecs)
{
    if (maximumDateMsecs == this->maximumDateMsecs())
        return;
    // Only the day is kept, so a limit in the middle of a day still admits that whole day.
    setMaximumDate(utcDateOf(maximumDateMsecs));
}

} // namespace Quick
} // namespace TBK
