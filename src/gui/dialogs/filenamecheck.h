#pragma once

#include <QString>

namespace TBK {

/// The check both rename dialogs (case clash, invalid name) run on every typed name.
/// A name is refused when it is empty, equals the current name, holds one of
/// \ / : ? * " < > |, or ends with a dot. Leading or trailing blanks only earn a
/// message: the name is trimmed before use.
struct FileNameCheck
{
    bool valid = false;
    /// What the error label shows; empty when there is nothing to say.
    QString message;

    /// @p currentName is the file's present name, without its folder: the comparison is
    /// between like and like, in a sub-folder too.
    static FileNameCheck check(const QString &text, const QString &currentName);

    /// "Filename contains leading spaces." and its siblings; empty without blanks there.
    static QString blanksMessage(const QString &name);
};

} // namespace TBK
