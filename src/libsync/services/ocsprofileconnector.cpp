/*
 * Fetches a user's hovercard over the OCS API and then an SVG icon for each action on it.
 * fetchHovercard starts the request, and onHovercardFetched replaces the current card and starts
 * the icon jobs. Icon data passes a format check and a decoder before it is cached, stored in its
 * action and announced by iconLoaded. These steps are asynchronous and name an action by its index
 * in the current card, which a newer fetch may replace in between, so the index is checked again
 * when data arrives and when decoding ends.
 */
#include "services/ocsprofileconnector.h"

#include "account/account.h"
#include "config/theme.h"
#include "networkjobs/iconjob.h"
#include "networkjobs/jsonapijob.h"
#include "networkjobs/serverimagedecoder.h"
#include "utility.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPixmapCache>

namespace TBK {

Q_LOGGING_CATEGORY(lcOcsProfileConnector, "pellaris.gui.ocsprofileconnector", QtInfoMsg)

namespace {

// Missing or non-string fields get placeholder texts, so an action is produced for any object. The
// icon text serves both as the URL and as the key for the pixmap cache.
HovercardAction jsonToAction(const QJsonObject &jsonActionObject)
{
    const auto iconUrl = jsonActionObject.value(QStringLiteral("icon")).toString(QStringLiteral("no-icon"));
    QPixmap iconPixmap;
    HovercardAction hovercardAction {
        jsonActionObject.value(QStringLiteral("title")).toString(QStringLiteral("No title")), QUrl(iconUrl),
        QUrl(jsonActionObject.value(QStringLiteral("hyperlink")).toString(QStringLiteral("no-link")))};
    // On a hit the action has its icon before hovercardFetched is emitted; otherwise the icon
    // stays null until iconLoaded.
    if (QPixmapCache::find(iconUrl, &iconPixmap)) {
        hovercardAction._icon = iconPixmap;
    }
    return hovercardAction;
}

Hovercard jsonToHovercard(const QJsonArray &jsonDataArray)
{
    Hovercard hovercard;
    hovercard._actions.reserve(std::size_t(jsonDataArray.size()));
    for (const auto &jsonEntry : jsonDataArray) {
        // Skipped entries leave no gap, so an index counts accepted actions and not array
        // positions: an object, a number and an object give actions 0 and 1.
        if (!jsonEntry.isObject()) {
            continue;
        }
        hovercard._actions.push_back(jsonToAction(jsonEntry.toObject()));
    }
    return hovercard;
}

} // namespace

HovercardAction::HovercardAction() = default;

HovercardAction::HovercardAction(QString title, QUrl iconUrl, QUrl link)
    : _title(std::move(title))
    , _iconUrl(std::move(iconUrl))
    , _link(std::move(link))
{ }

OcsProfileConnector::OcsProfileConnector(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
{ }

void OcsProfileConnector::fetchHovercard(const QString &userId)
{
    // Both refusals in this method emit error() before it returns, so a caller must connect to the
    // signal first.
    if (_account->serverVersionInt() < Account::makeServerVersion(23, 0, 0)) {
        qCInfo(lcOcsProfileConnector) << "Server version" << _account->serverVersion()
                                      << "does not support profile page";
        emit error();
        return;
    }
    // The user id is one path segment of an authenticated URL.
    const auto url = Utility::concatUrlPathSegment(
        Utility::concatUrlPath(_account->url(), QStringLiteral("/ocs/v2.php/hovercard/v1")), userId);
    if (url.isEmpty()) {
        qCWarning(lcOcsProfileConnector) << "No hovercard for a user id that cannot name a path segment";
        emit error();
        return;
    }
    const auto job = new JsonApiJob(_account, url.path(), this);
    // QUrl::path() returns the path decoded, so an escaped character in the user id would lose its
    // escaping there. The complete URL is therefore handed over as well.
    job->setUrl(url);
    connect(job, &JsonApiJob::jsonReceived, this, &OcsProfileConnector::onHovercardFetched);
    job->start();
}

void OcsProfileConnector::onHovercardFetched(const QJsonDocument &json, int statusCode)
{
    // Without the document: a hovercard holds a person's name, addresses and numbers.
    qCDebug(lcOcsProfileConnector) << "Hovercard fetched:" << statusCode;

    // The previous card and its icons stay in place on this path.
    if (statusCode != 200) {
        qCInfo(lcOcsProfileConnector) << "Fetching of hovercard finished with status code" << statusCode;
        return;
    }
    // A missing level or a value that is not an array ends as an empty list. The card is then
    // empty, and hovercardFetched is still emitted.
    const auto jsonData = json.object()
                              .value(QStringLiteral("ocs"))
                              .toObject()
                              .value(QStringLiteral("data"))
                              .toObject()
                              .value(QStringLiteral("actions"));
    _currentHovercard = jsonToHovercard(jsonData.toArray());
    fetchIcons();
    emit hovercardFetched();
}

// The index must already be checked, since operator[] does no bounds check. The pixmap is cached
// under the text of the icon URL, where jsonToAction finds it for a later card that gives the same
// text.
void OcsProfileConnector::setHovercardActionIcon(const std::size_t index, const QPixmap &pixmap)
{
    auto &hovercardAction = _currentHovercard._actions[index];
    QPixmapCache::insert(hovercardAction._iconUrl.toString(), pixmap);
    hovercardAction._icon = pixmap;
    emit iconLoaded(index);
}

void OcsProfileConnector::loadHovercardActionIcon(const std::size_t hovercardActionIndex, const QByteArray &iconData)
{
    if (hovercardActionIndex >= _currentHovercard._actions.size()) {
        // An answer for a list that a newer fetch has shortened meanwhile.
        return;
    }
    const auto couldNotLoad = [size = iconData.size()] {
        // The bytes are the server's: their size is all the log gets.
        qCWarning(lcOcsProfileConnector) << "Could not load Svg icon from data of" << size << "bytes";
    };
    // The match is on the very first bytes, so data with an XML declaration or white space before
    // the tag is refused too.
    if (!iconData.startsWith("<svg")) {
        couldNotLoad();
        return;
    }
    // Through the rule for server pictures, which draws through Qt's SVG image plug-in
    // (the library links no SVG module), away from the GUI thread.
    const int edge = Theme::isHidpi() ? 32 : 16;
    auto *decoder = new ServerImageDecoder(iconData, QSize(edge, edge), this);
    // Copied so that the result can be matched on arrival. An index alone is not enough: action 2
    // may exist in both the old and the new list but have a different icon.
    const QUrl iconUrl = _currentHovercard._actions[hovercardActionIndex]._iconUrl;
    connect(decoder, &ServerImageDecoder::decoded, this,
        [this, hovercardActionIndex, iconUrl, couldNotLoad](const QImage &image) {
            // A newer fetch may have changed the list meanwhile.
            if (hovercardActionIndex >= _currentHovercard._actions.size() ||
                _currentHovercard._actions[hovercardActionIndex]._iconUrl != iconUrl) {
                return;
            }
            if (image.isNull()) {
                couldNotLoad();
                return;
            }
            // The decoder delivers a QImage, and the pixmap is made only here in the connector's
            // thread, because QPixmap belongs to the GUI thread.
            setHovercardActionIcon(hovercardActionIndex, QPixmap::fromImage(image));
        });
    decoder->start();
}

void OcsProfileConnector::startFetchIconJob(const std::size_t hovercardActionIndex)
{
    const auto iconUrl = _currentHovercard._actions[hovercardActionIndex]._iconUrl;
    const auto iconJob = new IconJob {_account, iconUrl, this};
    // The data comes back with the index captured at the start, and loadHovercardActionIcon checks
    // it against the list of that moment. With this as context, the handler is dropped if the
    // connector is destroyed first.
    connect(iconJob, &IconJob::jobFinished, this, [this, hovercardActionIndex](const QByteArray &iconData) {
        loadHovercardActionIcon(hovercardActionIndex, iconData);
    });
    connect(iconJob, &IconJob::error, this, [](QNetworkReply::NetworkError errorType) {
        qCWarning(lcOcsProfileConnector) << "Could not fetch icon:" << errorType;
    });
}

void OcsProfileConnector::fetchIcons()
{
    // One job is started for each action, including those whose icon came from the cache.
    for (std::size_t i = 0; i < _currentHovercard._actions.size(); ++i) {
        startFetchIconJob(i);
    }
}

const Hovercard &OcsProfileConnector::hovercard() const
{
    return _currentHovercard;
}

} // namespace TBK
