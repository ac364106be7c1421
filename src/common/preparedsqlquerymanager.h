#pragma once

#include "dodadlib.h"
#include "sqlquery.h"

#include <array>

namespace TBK {

class SqlDatabase;

/// A cached statement lent out by PreparedSqlQueryManager. Letting go of it
/// resets the statement and clears its bindings, so the next user starts clean.
class DODAD_EXPORT PreparedSqlQuery
{
public:
    ~PreparedSqlQuery();
    PreparedSqlQuery(const PreparedSqlQuery &) = delete;
    PreparedSqlQuery &operator=(const PreparedSqlQuery &) = delete;

    explicit operator bool() const { return _ok; }
    SqlQuery *operator->() const { return _query; }
    SqlQuery &operator*() const { return *_query; }

private:
    friend class PreparedSqlQueryManager;
    PreparedSqlQuery(SqlQuery *query, bool ok);

    SqlQuery *_query;
    bool _ok;
};

/// The journal's fixed set of statements, prepared on first use and kept
/// prepared until their database closes.
class DODAD_EXPORT PreparedSqlQueryManager
{
public:
    enum Key {
        GetFileRecordQuery,
        GetFileRecordQueryByMangledName,
        GetFileRecordQueryByInode,
        GetFileRecordQueryByFileId,
        GetFilesBelowPathQuery,
        GetAllFilesQuery,
        ListFilesInPathQuery,
        SetFileRecordQuery,
        SetFileRecordChecksumQuery,
        SetFileRecordLocalMetadataQuery,
        GetDownloadInfoQuery,
        SetDownloadInfoQuery,
        DeleteDownloadInfoQuery,
        GetUploadInfoQuery,
        SetUploadInfoQuery,
        DeleteUploadInfoQuery,
        DeleteFileRecordPhash,
        DeleteFileRecordRecursively,
        GetErrorBlacklistQuery,
        SetErrorBlacklistQuery,
        GetSelectiveSyncListQuery,
        GetChecksumTypeIdQuery,
        GetChecksumTypeQuery,
        InsertChecksumTypeQuery,
        GetDataFingerprintQuery,
        SetDataFingerprintQuery1,
        SetDataFingerprintQuery2,
        SetKeyValueStoreQuery,
        GetKeyValueStoreQuery,
        DeleteKeyValueStoreQuery,
        GetConflictRecordQuery,
        SetConflictRecordQuery,
        GetCaseClashConflictRecordQuery,
        GetCaseClashConflictRecordByPathQuery,
        SetCaseClashConflictRecordQuery,
        DeleteCaseClashConflictRecordQuery,
        GetAllCaseClashConflictPathQuery,
        GetSharedFileIdsQuery,
        GetPathsNamedQuery,
        DeleteConflictRecordQuery,
        GetRawPinStateQuery,
        GetEffectivePinStateQuery,
        GetSubPinsQuery,
        CountDehydratedFilesQuery,
        SetPinStateQuery,
        WipePinStateQuery,
        SetE2EeLockedFolderQuery,
        GetE2EeLockedFolderQuery,
        GetE2EeLockedFoldersQuery,
        DeleteE2EeLockedFolderQuery,
        SetE2EeLockedUploadQuery,
        GetE2EeLockedUploadQuery,
        DeleteE2EeLockedUploadQuery,
        SetE2EeLeftShareQuery,
        GetE2EeLeftShareQuery,
        DeleteE2EeLeftShareQuery,
        SetUnlistedCopyQuery,
        GetUnlistedCopiesQuery,
        DeleteUnlistedCopyQuery,
        SetPlainUploadQuery,
        GetPlainUploadQuery,
        DeleteOldPlainUploadsQuery,
        SetBulkUploadBlacklistQuery,
        GetBulkUploadBlacklistQuery,
        DeleteBulkUploadBlacklistQuery,
        SetNoteQuery,
        GetNotesQuery,
        DeleteNoteQuery,
        DeleteNotesQuery,
        ListAllTopLevelE2eeFoldersStatusLessThanQuery,

        PreparedQueryCount
    };

    PreparedSqlQueryManager() = default;
    Q_DISABLE_COPY(PreparedSqlQueryManager)

    /// The statement must have been prepared before; anything else is a
    /// programming error that ends the process.
    const PreparedSqlQuery get(Key key);
    /// Prepares the statement on first use. The result is false when it could
    /// not be prepared (for example on a closed or busy database).
    const PreparedSqlQuery get(Key key, const QByteArray &sql, SqlDatabase &db);

private:
    std::array<SqlQuery, PreparedQueryCount> _queries;
};

} // namespace TBK
