#pragma once

#include "vedurazerlib.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <QXmlStreamReader>

class QNetworkReply;

namespace TBK {

/// File id and size of one listed entry; size -1 when the server gave none.
struct ExtraFolderInfo
{
    QByteArray fileId;
    qint64 size = -1;
};

/// Reads a WebDAV multistatus listing and reports it entry by entry, as its bytes
/// arrive: only the entry being read is kept, never the body. What a listing may
/// make its reader keep is bounded: the number of entries, the length of one value
/// and the characters of all values together.
class VEDURAZER_EXPORT LsColXMLParser : public QObject
{
    Q_OBJECT
public:
    enum class Status { NeedMore, Done, Failed };

    /// A real folder never comes near these; a listing that passes one is refused.
    static constexpr int maxEntries() { return 250000; }
    static constexpr int maxValueLength() { return 64 * 1024; }
    static constexpr qint64 maxTotalValueLength() { return qint64(64) << 20; }
    static constexpr int maxDepth() { return 64; }
    /// Bytes the reader may hold without completing an element or a piece of text.
    static constexpr qint64 maxPendingBytes() { return qint64(1) << 20; }

    explicit LsColXMLParser();

    /// Starts reading a new listing; @p fileInfo (may be null) gets file ids and sizes.
    void begin(QHash<QString, ExtraFolderInfo> *fileInfo, const QString &expectedPath);
    /// Reads as far as @p data (the next bytes of the body) allows; entries found are
    /// reported on the way. NeedMore until the document's end; Failed stays Failed.
    Status addData(const QByteArray &data);
    /// The body has ended: Done (and the closing signals) when it held a whole
    /// multistatus, else Failed.
    Status finish();
    /// Stops reading: nothing more is reported.
    void abandon();

    /// Why the listing failed, for the user; empty when it did not.
    QString errorString() const { return _error; }
    /// The listed folder as the server spells it, when its listing was refused for naming it
    /// in other letters than asked (a server that ignores case); empty otherwise.
    QString otherSpelling() const { return _otherSpelling; }
    int entryCount() const { return _entries; }

    /// The whole body at once: true when it was read completely and held a multistatus.
    bool parse(const QByteArray &xml, QHash<QString, ExtraFolderInfo> *fileInfo, const QString &expectedPath);

signals:
    void directoryListingSubfolders(const QStringList &items);
    void directoryListingIterated(const QString &name, const QMap<QString, QString> &properties);
    void finishedWithError(QNetworkReply *reply);
    void finishedWithoutError();

private:
    enum class Capture { None, Href, Status, Property };

    Status run();
    Status fail(const QString &error);
    bool appendText(const QString &text);
    bool endOfValue();
    bool countKept(qint64 characters);

    QXmlStreamReader _reader;
    QHash<QString, ExtraFolderInfo> *_fileInfo = nullptr;
    QString _expectedPath;
    QString _otherSpelling;
    QStringList _folders;
    QString _currentHref;
    QMap<QString, QString> _currentTmpProperties;
    QMap<QString, QString> _currentHttp200Properties;
    bool _currentPropsHaveHttp200 = false;
    bool _insidePropstat = false;
    bool _insideProp = false;
    bool _insideMultiStatus = false;
    // The value being read: an href, a status or a property with its nested tags.
    Capture _capture = Capture::None;
    QString _captureName;
    QString _captureText;
    int _captureLevel = 0;
    int _depth = 0;
    bool _rootClosed = false;
    qint64 _pendingBytes = 0;
    int _entries = 0;
    qint64 _totalValueLength = 0;
    qint64 _bytesRead = 0;
    Status _status = Status::NeedMore;
    QString _error;
};

} // namespace TBK
