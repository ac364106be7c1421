#pragma once

#include "networkjobs/abstractnetworkjob.h"
#include "networkjobs/lscolxmlparser.h"

namespace TBK {

/// Lists one collection with a PROPFIND of depth 1, entry by entry as the reply
/// arrives: the body is parsed piece by piece and not kept, so what a listing costs
/// is what its receivers keep of the entries (bounded by the parser).
class VEDURAZER_EXPORT LsColJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit LsColJob(const AccountPtr &account, const QString &path);
    explicit LsColJob(const AccountPtr &account, const QUrl &url);

    void start() override;

    /// Filled while the reply is parsed: file id and size per entry path.
    QHash<QString, ExtraFolderInfo> folderInfos;

    /// Names are bare DAV names ("getetag") or a namespace URI, ":" and a name.
    void setProperties(const QList<QByteArray> &properties);
    QList<QByteArray> properties() const;
    /// Lists only the entry itself (Depth 0) instead of the collection: what the server
    /// says of one path, a file's as well as a folder's.
    void setEntryOnly() { _entryOnly = true; }

    /// Why the listing was refused (bounds, malformed XML); empty otherwise.
    QString listingError() const { return _parser.errorString(); }
    /// The folder as the server spells it, where it named it in other letters than asked.
    QString listingOtherSpelling() const { return _parser.otherSpelling(); }
    QString errorString() const override;

signals:
    void directoryListingSubfolders(const QStringList &items);
    void directoryListingIterated(const QString &name, const QMap<QString, QString> &properties);
    void finishedWithError(QNetworkReply *reply);
    void finishedWithoutError();

protected:
    void newReplyHook(QNetworkReply *reply) override;

private slots:
    bool finished() override;

private:
    void beginListing();
    void onReadyRead();
    /// Whether the reply's body is a listing to parse; decided once its headers are in.
    bool replyIsListing() const;

    LsColXMLParser _parser;
    bool _parsing = false;
    bool _refused = false;
    bool _entryOnly = false;
    qint64 _listingReplyLimit = listingReplyLimit();
    QList<QByteArray> _properties;
    QUrl _url;
};

} // namespace TBK
