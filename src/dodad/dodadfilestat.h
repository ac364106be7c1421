#pragma once

#include "dodadenums.h"
#include "remotepermissions.h"

#include <QByteArray>

#include <cstdint>

/// One directory entry as the local listing and discovery see it.
struct dodad_file_stat_s
{
    dodad_file_stat_s()
        : type(DOdadEnums::ItemTypeSkip)
        , child_modified(false)
        , has_ignored_files(false)
        , is_hidden(0)
        , isMetadataMissing(0)
    { }

    int64_t modtime = 0; // seconds since 1970-01-01 UTC
    int64_t size = 0;
    uint64_t inode = 0;
    int64_t changeTime = 0; // status-change time in nanoseconds since 1970-01-01 UTC

    TBK::RemotePermissions remotePerm; // null in local listings

    DOdadEnums::ItemType type : 5;
    bool child_modified : 1;
    bool has_ignored_files : 1;
    unsigned is_hidden : 2; // 1 when the entry counts as hidden
    // Set by the virtual-file classification when a placeholder lacks its metadata.
    unsigned isMetadataMissing : 2;

    QByteArray path; // the entry's name (UTF-8) in listings
};
