/*
 * Declares the hovercard data and the connector that fills it. A caller connects to the signals,
 * calls fetchHovercard and reads hovercard() once hovercardFetched arrives; icons follow one by
 * one through iconLoaded.
 */
#pragma once

#include "vedurazerlib.h"

#include "account/abstractsslerrorhandler.h"

#include <QJsonDocument>
#include <QObject>
#include <QPixmap>
#include <QUrl>

#include <vector>

namespace TBK {

/// One action offered on a user's profile card.
struct VEDURAZER_EXPORT HovercardAction
{
public:
    // Declared because the constructor with arguments suppresses the implicit default one.
    HovercardAction();
    HovercardAction(QString title, QUrl iconUrl, QUrl link);

    QString _title;
    QUrl _iconUrl;
    // Null until the icon is found in the pixmap cache or has been decoded.
    QPixmap _icon;
    QUrl _link;
};

struct VEDURAZER_EXPORT Hovercard
{
    std::vector<HovercardAction> _actions;
};

/// Fetches a user's profile card and then the icons of its actions.
class VEDURAZER_EXPORT OcsProfileConnector : public QObject
{
    Q_OBJECT
public:
    explicit OcsProfileConnector(AccountPtr account, QObject *parent = nullptr);

    void fetchHovercard(const QString &userId);
    // Refers to the connector's own card, which the next successful fetch replaces; do not keep
    // references to its actions across fetches.
    const Hovercard &hovercard() const;

signals:
    void error();
    void hovercardFetched();
    // The index is a position in the _actions of the current hovercard().
    void iconLoaded(const std::size_t hovercardActionIndex);

private:
    void onHovercardFetched(const QJsonDocument &json, int statusCode);

    void fetchIcons();
    void startFetchIconJob(const std::size_t hovercardActionIndex);
    void setHovercardActionIcon(const std::size_t index, const QPixmap &pixmap);
    void loadHovercardActionIcon(const std::size_t hovercardActionIndex, const QByteArray &iconData);

    AccountPtr _account;
    Hovercard _currentHovercard;
};

} // namespace TBK

// Placed outside the namespace with qualified names, as the macro requires.
Q_DECLARE_METATYPE(TBK::HovercardAction)
Q_DECLARE_METATYPE(TBK::Hovercard)
