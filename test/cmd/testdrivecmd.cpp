// End to end: the real dravik_drivecmd program against the development server, both
// as processes on loopback. Each scenario is a table row of steps; the steps change
// the local folders or the server, run the program, and check the result.

#include "drivecmdtest.h"

using namespace DriveCmdTest;

// Its test functions run as the CTest entries CMakeLists.txt names: a new one is named there.
class TestDriveCmd : public StepTest
{
    Q_OBJECT

private slots:
    void sync_data()
    {
        QTest::addColumn<QStringList>("steps");

        QTest::newRow("first sync up") << QStringList {"A put a.txt hello", "A mkdir d", "A put d/b.txt world",
            "A mkdir empty", "sync A", "same A", "has server d/b.txt world", "has server empty/",
            "lacks Unknown error"};
        QTest::newRow("first sync down") << QStringList {"server mkdir d", "server put d/b.txt down",
            "server put a.txt y", "server mkdir d/e", "sync A", "same A", "has A d/b.txt down", "has A d/e/"};
        QTest::newRow("second run has nothing to do")
            << QStringList {"A put a.txt x", "server put s.txt y", "sync A", "sync A", "quiet", "same A"};
        QTest::newRow("two computers: a change reaches the other") << QStringList {"A put a.txt one", "sync A",
            "sync B", "has B a.txt one", "B put a.txt edited-on-B", "B put b.txt new-on-B", "sync B", "sync A",
            "has A a.txt edited-on-B", "has A b.txt new-on-B", "same A", "same B"};
        QTest::newRow("two computers: both change at once") << QStringList {"A put a.txt base", "sync A", "sync B",
            "A put a.txt from-A", "B put a.txt from-B!", "sync A", "sync B", "has server a.txt from-A",
            "kept B a.txt from-A", "kept B a.txt from-B!", "conflicts B a.txt 1", "sync A", "same A"};
        QTest::newRow("local edit") << QStringList {
            "A put a.txt v1", "sync A", "A put a.txt version-2", "sync A", "has server a.txt version-2", "same A"};
        QTest::newRow("server edit") << QStringList {"A put a.txt v1", "sync A", "server put a.txt version-2", "sync A",
            "has A a.txt version-2", "same A", "conflicts A a.txt 0"};
        QTest::newRow("edit on both sides keeps both") << QStringList {"A put a.txt v1", "sync A",
            "server put a.txt server-side", "A put a.txt local-side!", "sync A", "kept A a.txt server-side",
            "kept A a.txt local-side!", "conflicts A a.txt 1", "kept server a.txt server-side"};
        QTest::newRow("local file deleted") << QStringList {"A put a.txt x", "A put b.txt y", "sync A", "A rm a.txt",
            "sync A", "no server a.txt", "has server b.txt y", "same A", "lacks lstat failed"};
        QTest::newRow("server file deleted") << QStringList {"A put a.txt x", "A put b.txt y", "sync A",
            "server rm a.txt", "sync A", "no A a.txt", "has A b.txt y", "same A"};
        QTest::newRow("local folder with content deleted")
            << QStringList {"A put keep.txt k", "A mkdir d", "A put d/x.txt x", "A mkdir d/s", "A put d/s/y.txt y",
                   "sync A", "A rm d", "sync A", "no server d", "same A"};
        // The journal forgets what the folder held: a record left below the file would be taken
        // for the source of a move once the file system reuses its inode.
        QTest::newRow("local folder replaced by a file") << QStringList {"A put keep.txt k", "A put d/x.txt x",
            "A put d/s/y.txt y", "sync A", "A rm d", "A put d file", "sync A", "has server d file",
            "unrecorded A d/x.txt", "unrecorded A d/s/y.txt", "journal A d", "same A"};
        QTest::newRow("server folder replaced by a file while it was renamed here") << QStringList {"A put keep.txt k",
            "A put d/x.txt x", "sync A", "A mv d e", "server rm d", "server put d file", "sync A", "has A d file",
            "unrecorded A d/x.txt", "has server e/x.txt x", "same A"};
        QTest::newRow("server folder with content deleted") << QStringList {
            "A put keep.txt k", "A mkdir d", "A put d/x.txt x", "sync A", "server rm d", "sync A", "no A d", "same A"};
        // Finding the local copy gone is an answer, no failure for the log.
        QTest::newRow("server rename of a file removed here") << QStringList {"A put a.txt x", "sync A", "A rm a.txt",
            "server mv a.txt c.txt", "sync~ A", "lacks lstat failed", "lacks [ critical"};
        QTest::newRow("local file renamed") << QStringList {
            "A put a.txt x", "sync A", "A mv a.txt c.txt", "sync A", "no server a.txt", "has server c.txt x", "same A"};
        QTest::newRow("server file renamed") << QStringList {
            "A put a.txt x", "sync A", "server mv a.txt c.txt", "sync A", "no A a.txt", "has A c.txt x", "same A"};
        QTest::newRow("local folder with content renamed")
            << QStringList {"A mkdir d", "A put d/x.txt x", "A mkdir d/s", "A put d/s/y.txt y", "sync A", "A mv d e",
                   "sync A", "no server d", "has server e/s/y.txt y", "same A"};
        QTest::newRow("server folder with content renamed")
            << QStringList {"A mkdir d", "A put d/x.txt x", "A mkdir d/s", "A put d/s/y.txt y", "sync A",
                   "server mv d e", "sync A", "no A d", "has A e/s/y.txt y", "same A"};
    }

    void sync()
    {
        QFETCH(QStringList, steps);
        runSteps(steps);
    }

    void syncSameSizeAndSecond_data()
    {
        QTest::addColumn<QStringList>("steps");
        // Files of one size written in one second, renamed in a chain, swapped, in a cycle,
        // or saved through a new file: only the content tells them apart, and the server
        // and the other computer must end with what the names hold.
        QTest::newRow("two computers: same size and second, renamed in a chain")
            << QStringList {"A put keep.txt k", "A put a.txt version-A!", "A put= b.txt version-B!", "sync A", "sync B",
                   "same B", "A mv b.txt c.txt", "A mv a.txt b.txt", "sync A", "has server b.txt version-A!",
                   "has server c.txt version-B!", "no server a.txt", "sync B", "same A", "same B",
                   "B put b.txt edited-on-B", "sync B", "sync A", "same A", "has server c.txt version-B!"};
        QTest::newRow("same size and second, renamed in a chain in a folder then moved") << QStringList {"A mkdir p",
            "A put p/a.txt version-A!", "A put= p/b.txt version-B!", "sync A", "A mv p/b.txt p/c.txt",
            "A mv p/a.txt p/b.txt", "A mv p q", "sync A", "sync A", "sync A", "has A q/b.txt version-A!",
            "has server q/b.txt version-A!", "has server q/c.txt version-B!", "same A"};
        QTest::newRow("two computers: same size and second, swapped")
            << QStringList {"A put a.txt version-A!", "A put= b.txt version-B!", "sync A", "sync B", "A mv a.txt t.txt",
                   "A mv b.txt a.txt", "A mv t.txt b.txt", "sync A", "has server a.txt version-B!",
                   "has server b.txt version-A!", "sync B", "same A", "same B", "has B b.txt version-A!"};
        // On a server that tells case apart, P is a folder of its own, as Q would be: the swap
        // stays in p, where it was made, and goes up there; P comes down as the server has it.
        QTest::newRow("two computers: same size and second, swapped in a folder the server renames in case")
            << QStringList {"A put c.txt c", "A mkdir p", "A put p/a.txt version-A!", "A put= p/b.txt version-B!",
                   "sync A", "sync B", "B mv p/a.txt p/t.txt", "B mv p/b.txt p/a.txt", "B mv p/t.txt p/b.txt",
                   "server mv p P", "server mkdir p", "sync B", "sync B", "has server p/a.txt version-B!",
                   "has server p/b.txt version-A!", "has server P/a.txt version-A!", "has server P/b.txt version-B!",
                   "sync A", "same A", "same B", "has A p/a.txt version-B!"};
        QTest::newRow("two computers: same size and second, renamed in a cycle")
            << QStringList {"A put a.txt version-A!", "A put= b.txt version-B!", "A put= c.txt version-C!", "sync A",
                   "sync B", "A mv a.txt t.txt", "A mv c.txt a.txt", "A mv b.txt c.txt", "A mv t.txt b.txt", "sync A",
                   "has server a.txt version-C!", "has server b.txt version-A!", "has server c.txt version-B!",
                   "sync B", "same A", "same B", "has B a.txt version-C!"};
        QTest::newRow("two computers: same size and second, saved through a new file") << QStringList {
            "A put a.txt version-1!", "sync A", "sync B", "A put= a.txt.new version-2!", "A mv a.txt.new a.txt",
            "sync A", "has server a.txt version-2!", "sync B", "same A", "same B", "has B a.txt version-2!"};
        // A file written in the second its run records it, then edited in place in that
        // second with the same size: the next run compares its content and uploads it; on
        // two computers at once, both versions stay.
        QTest::newRow("same size and second as the last run") << QStringList {"A put+ a.txt version-1!", "sync A",
            "A put= a.txt version-2!", "sync A", "has server a.txt version-2!", "sync A", "quiet", "same A"};
        QTest::newRow("two computers: both edit in the second of the last run") << QStringList {"A put keep.txt k",
            "A put+ a.txt version-1!", "sync A", "sync B", "same B", "A put= a.txt version-A!",
            "B put= a.txt version-B!", "sync A", "sync B", "has server a.txt version-A!", "kept B a.txt version-A!",
            "kept B a.txt version-B!", "conflicts B a.txt 1"};
        // A file written in place long after its run, with the same size, by a program that
        // set its old time back ("put=" keeps the time of the write before): only the change
        // time tells. It goes up; on the other computer, against a change on the server,
        // both versions stay; and the run after it has nothing to do.
        QTest::newRow("same size and old time set back") << QStringList {"A put a.txt version-1!", "sync A",
            "A put= a.txt version-2!", "sync A", "has server a.txt version-2!", "sync A", "quiet", "same A"};
        QTest::newRow("two computers: same size and old time set back against a server change") << QStringList {
            "A put keep.txt k", "A put a.txt version-1!", "sync A", "sync B", "same B", "B put= a.txt version-B!",
            "A put a.txt version-A!", "sync A", "sync B", "has server a.txt version-A!", "kept B a.txt version-A!",
            "kept B a.txt version-B!", "conflicts B a.txt 1", "sync B", "quiet"};
        QTest::newRow("two computers: same size and old time set back, renamed on the server") << QStringList {
            "A put a.txt version-1!", "sync A", "sync B", "B put= a.txt version-B!", "server mv a.txt c.txt", "sync B",
            "sync B", "has server a.txt version-B!", "has server c.txt version-1!", "sync A", "same A", "same B"};
    }

    void syncSameSizeAndSecond()
    {
        QFETCH(QStringList, steps);
        runSteps(steps);
    }

    // What the options of a run and the server's folders ask for: exclude lists, names the
    // server refuses, folders not to sync, a server folder to start from, hidden files, the
    // question before removing every file, and end-to-end encrypted folders.
    void syncOptions_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("exclude file") << QStringList {"file excl.lst *.tmp build/", "A put a.tmp x", "A put keep.txt y",
            "A mkdir build", "A put build/o.bin z", "sync A --exclude %T/excl.lst", "no server a.tmp",
            "no server build", "has server keep.txt y", "has A a.tmp x"};
        // A list that no longer keeps a file out lets it through at the next run, on both sides
        // and one folder lower, also where nothing else makes the server folder listed again:
        // what was kept out on both sides is new on each, and both contents stay; nothing is
        // removed. The same for a folder's own list the server changed, which applies from the
        // run after the one that brought it.
        QTest::newRow("a shortened exclude list lets through what it kept out") << QStringList {"file excl.lst *.tmp",
            "server mkdir d", "server put d/k.txt k", "server put d/s.tmp server-only", "A put e/l.tmp local-only",
            "server mkdir f", "server put f/b.tmp server-b", "A put f/b.tmp local-b!", "sync A --exclude %T/excl.lst",
            "no A d/s.tmp", "no server e/l.tmp", "file excl.lst *.bak", "sync A --exclude %T/excl.lst",
            "has A d/s.tmp server-only", "has server e/l.tmp local-only", "kept A f/b.tmp server-b",
            "kept A f/b.tmp local-b!", "has A d/k.txt k", "sync A --exclude %T/excl.lst", "quiet"};
        QTest::newRow("a folder's own list the server shortened lets through what it kept out")
            << QStringList {"server mkdir d", "server put d/.sync-exclude.lst *.log", "server put d/k.txt k", "sync A",
                   "server put d/a.log l", "sync A", "no A d/a.log", "server put d/.sync-exclude.lst *.bak", "sync A",
                   "sync A", "has A d/a.log l", "same A", "sync A", "quiet"};
        // An --exclude list that is refused (too long, a link inside the synced folder, a folder)
        // stops the run before anything is sent, naming the list and the reason.
        QTest::newRow("exclude list too long") << QStringList {"A put passwords.kdbx secret", "A big ../big.lst 2",
            "sync! A --exclude %T/big.lst", "output Cannot load system exclude list or list supplied via --exclude: '",
            "output big.lst': it is larger than 1048576 bytes", "no server passwords.kdbx"};
        QTest::newRow("exclude list that is a link inside the folder") << QStringList {"file excl.lst *.kdbx",
            "A put passwords.kdbx secret", "A link excl.lst ../excl.lst", "sync! A --exclude %L/excl.lst",
            "output excl.lst': it is a symbolic link inside the synced folder", "no server passwords.kdbx"};
        QTest::newRow("exclude list that is a folder") << QStringList {"A put passwords.kdbx secret",
            "sync! A --exclude %T", "output it is not a regular file", "no server passwords.kdbx"};
        // Who named a list decides, not its name or place: an --exclude list that is the
        // folder's own ".sync-exclude.lst" (a link to the user's dotfiles, say) and cannot be
        // read stops the run as well, at the root and one folder lower.
        QTest::newRow("an --exclude list named .sync-exclude.lst inside the folder that is a link") << QStringList {
            "file real.lst *.kdbx", "A put passwords.kdbx secret", "A link .sync-exclude.lst ../real.lst",
            "sync! A --exclude %L/.sync-exclude.lst",
            "output .sync-exclude.lst': it is a symbolic link inside the synced folder", "no server passwords.kdbx"};
        QTest::newRow("an --exclude list named .sync-exclude.lst one folder lower that is too long")
            << QStringList {"A put sub/passwords.kdbx secret", "A big sub/.sync-exclude.lst 2",
                   "sync! A --exclude %L/sub/.sync-exclude.lst",
                   "output sub/.sync-exclude.lst': it is larger than 1048576 bytes", "no server sub"};
        QTest::newRow("an --exclude list named .sync-exclude.lst inside the folder that cannot be read")
            << QStringList {"unprivileged", "A put .sync-exclude.lst *.kdbx", "A unreadable .sync-exclude.lst",
                   "A put passwords.kdbx secret", "sync! A --exclude %L/.sync-exclude.lst",
                   "output .sync-exclude.lst': Permission denied", "no server passwords.kdbx"};
        // A folder's own list comes from the server: one that cannot be read is passed over,
        // and the run says so.
        QTest::newRow("a folder's own list that cannot be read") << QStringList {"file real.lst *.log",
            "A put sub/a.log l", "A link sub/.sync-exclude.lst ../../real.lst", "sync A",
            "output sub/.sync-exclude.lst' was not read (it is a symbolic link inside the synced folder)",
            "has server sub/a.log l"};
        // The folder's own list at the root, which the run reads as it starts, likewise.
        QTest::newRow("the folder's own list at the root that cannot be read") << QStringList {"unprivileged",
            "A put .sync-exclude.lst *.log", "A unreadable .sync-exclude.lst", "A put a.log l", "sync~ A",
            "output .sync-exclude.lst' was not read (Permission denied)", "has server a.log l"};
        // The server lists names it refuses: such a file is not synced, is named, and the
        // run fails, every time; a file of the user's own exclude list is no failure.
        QTest::newRow("name the server refuses fails the run") << QStringList {"file excl.lst *.tmp",
            "A put .htaccess deny", "A put a.tmp x", "A put ok.txt o", "sync! A --exclude %T/excl.lst",
            "output .htaccess: not synced: The filename is blacklisted on the server.", "lacks a.tmp: not synced",
            "has server ok.txt o", "no server .htaccess", "sync! A --exclude %T/excl.lst",
            "output .htaccess: not synced", "A rm .htaccess", "sync A --exclude %T/excl.lst", "no server a.tmp"};
        QTest::newRow("unsynced folders") << QStringList {"server mkdir skip", "server put skip/s.txt s",
            "server mkdir take", "server put take/t.txt t", "file unsynced.txt # skip",
            "sync A --unsyncedfolders %T/unsynced.txt", "no A skip/s.txt", "has A take/t.txt t"};
        // Every later run with the option stores its list too (and changes to it take effect).
        QTest::newRow("unsynced folders, later runs")
            << QStringList {"server mkdir skip", "server put skip/s.txt s", "server mkdir take",
                   "server put take/t.txt t", "file unsynced.txt skip", "sync A --unsyncedfolders %T/unsynced.txt",
                   "server put take/u.txt u", "sync A --unsyncedfolders %T/unsynced.txt", "has A take/u.txt u",
                   "no A skip/s.txt", "unsynced A skip/", "file unsynced.txt take",
                   "sync A --unsyncedfolders %T/unsynced.txt", "unsynced A take/", "has A skip/s.txt s", "no A take"};
        QTest::newRow("unsynced folders with Windows line ends") << QStringList {"server mkdir skip",
            "server put skip/s.txt s", "server put t.txt t", "filecrlf unsynced.txt skip",
            "sync A --unsyncedfolders %T/unsynced.txt", "no A skip/s.txt", "has A t.txt t"};
        QTest::newRow("a server folder given with --path") << QStringList {"server mkdir sub", "server put sub/x.txt x",
            "server put top.txt t", "A put new.txt n", "sync A --path /sub", "has A x.txt x", "no A top.txt",
            "no A sub", "has server sub/new.txt n", "no server new.txt"};
        QTest::newRow("hidden files are synced, with or without -h")
            << QStringList {"A put .hidden h", "A mkdir .config", "A put .config/c c", "sync A -h",
                   "has server .hidden h", "has server .config/c c", "A put .other o", "sync A", "has server .other o"};
        QTest::newRow("removing every file needs a yes")
            << QStringList {"server put a.txt x", "server put b.txt y", "sync A", "server rm a.txt", "server rm b.txt",
                   "sync! A", "output would have removed all 2 files", "has A a.txt x", "has A b.txt y",
                   "sync! A stdin=n", "has A a.txt x", "sync A stdin=y", "no A a.txt", "no A b.txt"};
        // Asked too where the other files only change: the text counts what would go.
        QTest::newRow("removing one file of two while the other changes needs a yes") << QStringList {
            "server put a.txt x", "server put b.txt y", "sync A", "server rm a.txt", "server put b.txt y2", "sync! A",
            "output it would have removed 1 of 2 files in the local folder.", "has A a.txt x", "sync A stdin=y",
            "output This sync would remove 1 of 2 files in the local folder.", "no A a.txt", "has A b.txt y2"};
        // The client has no encryption keys: an encrypted folder is left alone and named;
        // a change made inside it here is never sent, and the run does not say "in sync".
        QTest::newRow("encrypted folder left alone and named") << QStringList {"server mkdir secret",
            "server encrypt secret", "A put a.txt x", "sync A", "output Not synced: secret is end-to-end encrypted",
            "has server a.txt x", "sync A", "output Not synced: secret is end-to-end encrypted"};
        QTest::newRow("local change in an encrypted folder fails the run") << QStringList {"server mkdir secret",
            "server encrypt secret", "A put ok.txt o", "A put secret/mine.txt m", "sync! A",
            "output secret: not synced: it is end-to-end encrypted", "has server ok.txt o", "no server secret/mine.txt",
            "has A secret/mine.txt m", "sync! A", "lacks Not synced: secret is end-to-end encrypted"};
        QTest::newRow("local file at an encrypted folder's name fails the run")
            << QStringList {"server mkdir secret", "server encrypt secret", "A put secret mine", "sync! A",
                   "output secret: not synced: the server has an end-to-end encrypted folder of this name",
                   "lacks Not synced: secret is end-to-end encrypted", "has A secret mine", "sync! A"};
        // No client sends symbolic links: one inside an encrypted folder (or at its name) is
        // no local change waiting to go up.
        QTest::newRow("symbolic links at an encrypted folder are no local change") << QStringList {
            "server mkdir secret", "server encrypt secret", "server mkdir vault", "server encrypt vault",
            "A put ok.txt o", "A link secret/link.txt elsewhere.txt", "A link vault secret", "sync A",
            "output Not synced: secret is end-to-end encrypted", "has server ok.txt o"};
    }

    void syncOptions()
    {
        QFETCH(QStringList, steps);
        // A row about permissions runs as the unprivileged user: they do not bind root.
        if (steps.value(0) == QLatin1String("unprivileged")) {
            DRAVIK_RUN_UNPRIVILEGED();
            steps.removeFirst();
        }
        runSteps(steps);
    }

    // The folder a run starts from is an item too: a server folder that is end-to-end
    // encrypted, lies inside such a folder, or is a file is not synced at all. Nothing goes
    // up, comes down or is removed, on either side; the user is told which folder and why.
    void syncRoot_data()
    {
        QTest::addColumn<QStringList>("steps");
        const QString told =
            QStringLiteral("output The server folder /Vault is end-to-end encrypted and this program has no encryption "
                           "keys; nothing was synced.");
        QTest::newRow("encrypted before the first run") << QStringList {"server mkdir Vault", "server encrypt Vault",
            "server put Vault/0a1b2c3d4e5f60718293a4b5c6d7e8f9 cipher", "A put a.txt plain", "sync! A --path /Vault",
            told, "no server Vault/a.txt", "has server Vault/0a1b2c3d4e5f60718293a4b5c6d7e8f9 cipher",
            "has A a.txt plain", "no A 0a1b2c3d4e5f60718293a4b5c6d7e8f9", "unrecorded A a.txt", "quiet"};
        QTest::newRow("told with --silent too") << QStringList {"server mkdir Vault", "server encrypt Vault",
            "A put a.txt plain", "sync! A --path /Vault --silent", told, "no server Vault/a.txt"};
        // Another computer emptied the folder, encrypted it and put its files in: the records
        // of this one do not make the local files removed ones, nor the new file a plain one.
        QTest::newRow("encrypted between two runs") << QStringList {"server mkdir Vault", "A put a.txt plain",
            "sync A --path /Vault", "has server Vault/a.txt plain", "server rm Vault/a.txt", "server encrypt Vault",
            "server put Vault/0a1b2c3d4e5f60718293a4b5c6d7e8f9 cipher", "A put b.txt new", "sync! A --path /Vault",
            told, "has A a.txt plain", "has A b.txt new", "no server Vault/b.txt",
            "no A 0a1b2c3d4e5f60718293a4b5c6d7e8f9", "journal A a.txt", "unrecorded A b.txt", "quiet"};
        // The folder itself is not flagged: the one above it is.
        QTest::newRow("below an encrypted folder") << QStringList {"server mkdir Vault", "server encrypt Vault",
            "server mkdir Vault/sub", "A put a.txt plain", "sync! A --path /Vault/sub",
            "output The server folder /Vault/sub lies inside /Vault: /Vault is end-to-end encrypted and this program "
            "has no encryption keys; nothing was synced.",
            "no server Vault/sub/a.txt", "has A a.txt plain", "quiet"};
        // Another computer encrypts the empty folder while uploads into it, or the making of a
        // new folder in it, are held at the server: they land in the clear. The user is told
        // which lie there unencrypted, at that run and at every run after, as long as the
        // server holds them; nothing goes into the new folder.
        QTest::newRow("uploads landing after the folder was encrypted are named")
            << QStringList {"server mkdir Box", "sync A --path /Box", "A put a.txt mine-a-in-the-clear",
                   "A put b.txt mine-b-in-the-clear", "fault PUT .*/alice/Box/[ab]\\.txt -1 0 600000",
                   "start A when=request:PUT:/Box/a.txt+request:PUT:/Box/b.txt --path /Box", "server encrypt Box",
                   "nofaults", "wait! A", "output Sent to /Box in the clear while it was being encrypted",
                   "output stored there unencrypted: a.txt, b.txt (remove them",
                   "has server Box/a.txt mine-a-in-the-clear", "sync! A --path /Box",
                   "output The server folder /Box is end-to-end encrypted", "output unencrypted: a.txt, b.txt (",
                   "quiet", "server rm Box/a.txt", "sync! A --path /Box", "output unencrypted: b.txt (", "quiet"};
        // The name is noted before the upload goes: a run killed while the server held it
        // does not keep the next runs from naming it.
        QTest::newRow("an upload landing after the run was killed is named")
            << QStringList {"server mkdir Box", "sync A --path /Box", "A put a.txt mine-a-in-the-clear",
                   "fault PUT .*/alice/Box/a\\.txt 1 0 600000 -1 after-body",
                   "kill A when=received:PUT:/Box/a.txt --path /Box", "server encrypt Box", "nofaults",
                   "await server Box/a.txt mine-a-in-the-clear", "sync! A --path /Box",
                   "output The server folder /Box is end-to-end encrypted", "output stored there unencrypted: a.txt (",
                   "quiet"};
        QTest::newRow("a folder made while the folder is encrypted gets nothing in it")
            << QStringList {"server mkdir Box", "sync A --path /Box", "A put d/x.txt mine-x-in-the-clear",
                   "A put d/s/y.txt mine-y-in-the-clear", "fault MKCOL .*/alice/Box/d/? 1 0 600000",
                   "start A when=request:MKCOL:/Box/d --path /Box", "server encrypt Box", "nofaults", "wait! A",
                   "no server Box/d/x.txt", "no server Box/d/s", "unstored mine-x-in-the-clear",
                   "unstored mine-y-in-the-clear", "output stored there unencrypted: d (", "sync! A --path /Box",
                   "output unencrypted: d (", "quiet", "has A d/s/y.txt mine-y-in-the-clear"};
        // A chunked upload into the folder, encrypted while a chunk is held: the file is not put
        // together there, and its chunks (its bytes in the clear) go from the upload area.
        QTest::newRow("chunks of an upload into the folder encrypted meanwhile go")
            << QStringList {"capability dav/chunking \"1.0\"", "env TAMBERLY_CHUNK_SIZE=1000000",
                   "env TAMBERLY_MAX_CHUNK_SIZE=1000000", "env TAMBERLY_MIN_CHUNK_SIZE=1000000", "server mkdir Box",
                   "sync A --path /Box", "A big big.bin 3", "fault PUT .*/uploads/alice/[^/]+/0*2 1 0 600000",
                   "start A when=request:PUT:/00002 --path /Box", "server encrypt Box", "nofaults", "wait! A",
                   "no server Box/big.bin", "notransfers", "sync! A --path /Box", "quiet", "notransfers"};
        // The server drops the flag of the folder while the encrypted files are still in it:
        // no plain folder. Once they are gone, it is one.
        QTest::newRow("encrypted files still there when the server drops the flag") << QStringList {
            "server mkdir Vault", "server encrypt Vault", "server put Vault/0a1b2c3d4e5f60718293a4b5c6d7e8f9 cipher",
            "A put a.txt plain", "sync! A --path /Vault", told, "server unencrypt Vault", "sync! A --path /Vault",
            "output The server lists the folder /Vault as not end-to-end encrypted, but it still holds the "
            "encrypted files it held while it was encrypted; nothing was synced.",
            "no A 0a1b2c3d4e5f60718293a4b5c6d7e8f9", "no server Vault/a.txt", "quiet",
            "server rm Vault/0a1b2c3d4e5f60718293a4b5c6d7e8f9", "sync A --path /Vault", "has server Vault/a.txt plain"};
        // Read as an empty folder, a file would make every local file look removed there; not
        // even a yes at the console removes them.
        QTest::newRow("a file where the folder was") << QStringList {"server mkdir Box", "server put Box/a.txt x",
            "sync A --path /Box", "has A a.txt x", "server rm Box", "server put Box not-a-folder",
            "sync! A --path /Box stdin=y", "output The server has a file at /Box, not a folder; nothing was synced.",
            "lacks Go on and remove them", "has A a.txt x", "has server Box not-a-folder", "quiet"};
    }

    void syncRoot()
    {
        QFETCH(QStringList, steps);
        runSteps(steps);
    }

    // Another computer encrypts an empty folder below the root while uploads into it, the
    // making of a new folder in it, or a move into it, are held at the server: they land in
    // the clear. The run and every run after it name what the server holds there
    // unencrypted, fail, and never say that nothing in the folder was changed.
    void folderBelowTheRootEncryptedDuringARun_data()
    {
        QTest::addColumn<QStringList>("steps");
        const auto landing = [](const QString &folder, const QString &last) {
            QStringList steps {"server mkdir Live"};
            for (int slash = folder.indexOf(QLatin1Char('/')); slash > 0;
                 slash = folder.indexOf(QLatin1Char('/'), slash + 1))
                steps << QStringLiteral("server mkdir Live/") + folder.left(slash);
            steps << QStringLiteral("server mkdir Live/") + folder << "A put keep.txt k"
                  << "sync A --path /Live";
            QStringList arrived;
            for (const QString &name : {QStringLiteral("h0"), QStringLiteral("h1"), QStringLiteral("h2"), last}) {
                steps << QStringLiteral("A put %1/%2.txt mine-%2-in-the-clear").arg(folder, name);
                arrived << QStringLiteral("request:PUT:/Live/%1/%2.txt").arg(folder, name);
            }
            const QString named = QStringLiteral("output %1: This computer sent %2 into this folder in the clear "
                                                 "while it was being end-to-end encrypted on the server, and the "
                                                 "server stores them there unencrypted");
            const QString rest = QStringLiteral("\"h1.txt\", \"h2.txt\", \"%1.txt\"").arg(last);
            const QString all = QStringLiteral("\"h0.txt\", ") + rest;
            const QString left = QStringLiteral(
                "output %1: not synced: it is end-to-end encrypted and this program has no encryption keys; of the "
                "local changes in it, only what is named as stored there in the clear was sent");
            steps << QStringLiteral("fault PUT .*/alice/Live/%1/[^/]+\\.txt -1 0 600000").arg(folder)
                  << QStringLiteral("start A when=%1 --path /Live").arg(arrived.join(QLatin1Char('+')))
                  << QStringLiteral("server encrypt Live/%1").arg(folder) << "nofaults"
                  << "wait! A" << named.arg(folder, all) << left.arg(folder) << "lacks nothing in it was changed"
                  << QStringLiteral("has server Live/%1/h2.txt mine-h2-in-the-clear").arg(folder)
                  << "sync! A --path /Live" << named.arg(folder, all) << left.arg(folder)
                  << "lacks nothing in it was changed"
                  << "quiet" << QStringLiteral("server rm Live/%1/h0.txt").arg(folder) << "sync! A --path /Live"
                  << named.arg(folder, rest) << "quiet";
            return steps;
        };
        QTest::newRow("uploads into a subfolder") << landing(QStringLiteral("sub"), QStringLiteral("h3"));
        QTest::newRow("uploads one folder lower, a name not in ASCII")
            << landing(QStringLiteral("sub/deep"), QStringLiteral("Ärger-ß"));
        // The path is noted before the upload goes: a run killed while the server held it
        // does not keep the next runs from naming it.
        QTest::newRow("an upload landing after the run was killed") << QStringList {"server mkdir Live",
            "server mkdir Live/sub", "sync A --path /Live", "A put sub/h0.txt mine-h0-in-the-clear",
            "fault PUT .*/alice/Live/sub/h0\\.txt 1 0 600000 -1 after-body",
            "kill A when=received:PUT:/Live/sub/h0.txt --path /Live", "server encrypt Live/sub", "nofaults",
            "await server Live/sub/h0.txt mine-h0-in-the-clear", "sync! A --path /Live",
            "output sub: This computer sent \"h0.txt\" into this folder in the clear",
            "output of the local changes in it, only what is named as stored there in the clear was sent",
            "lacks the local changes in it were not sent", "quiet", "sync! A --path /Live",
            "output sub: This computer sent \"h0.txt\" into this folder in the clear"};
        // A folder this run makes is empty on the server until its contents land: another
        // computer may encrypt it between the folder's MKCOL and the uploads into it.
        QTest::newRow("uploads into a folder the run made") << QStringList {"server mkdir Live", "A put keep.txt k",
            "sync A --path /Live", "A put new/h0.txt mine-h0-in-the-clear",
            "fault PUT .*/alice/Live/new/h0\\.txt -1 0 600000",
            "start A when=request:PUT:/Live/new/h0.txt --path /Live", "server encrypt Live/new", "nofaults", "wait! A",
            "output new: This computer sent \"h0.txt\" into this folder in the clear while it was being "
            "end-to-end encrypted on the server",
            "lacks nothing in it was changed", "sync! A --path /Live",
            "output new: This computer sent \"h0.txt\" into this folder in the clear"};
        // Small files wait for a bulk request: one goes alone first, and the rest join a bulk
        // request only once the folder is found plain with it, never in the clear after it.
        QTest::newRow("uploads into a folder the run made, with bulk uploads") << QStringList {
            "capability dav/bulkupload \"1.0\"", "server mkdir Live", "A put keep.txt k", "sync A --path /Live",
            "A put new/h0.txt mine-h0-in-the-clear", "A put new/h1.txt mine-h1-in-the-clear",
            "A put new/h2.txt mine-h2-in-the-clear", "fault PUT .*/alice/Live/new/h0\\.txt -1 0 600000",
            "start A when=request:PUT:/Live/new/h0.txt --path /Live", "server encrypt Live/new", "nofaults", "wait! A",
            "output new: This computer sent \"h0.txt\" into this folder in the clear while it was being "
            "end-to-end encrypted on the server",
            "no server Live/new/h1.txt", "unstored mine-h1-in-the-clear", "unstored mine-h2-in-the-clear"};
        QTest::newRow("a folder made in a folder the run made")
            << QStringList {"server mkdir Live", "A put keep.txt k", "sync A --path /Live",
                   "A put new/d/x.txt mine-x-in-the-clear", "fault MKCOL .*/alice/Live/new/d/? 1 0 600000",
                   "start A when=request:MKCOL:/Live/new/d --path /Live", "server encrypt Live/new", "nofaults",
                   "wait! A", "output new: This computer sent the folder \"d\" into this folder in the clear",
                   "no server Live/new/d/x.txt", "unstored mine-x-in-the-clear", "sync! A --path /Live",
                   "output new: This computer sent the folder \"d\" into this folder in the clear"};
        // A move here into a folder the server listed empty is a write into it too.
        QTest::newRow("a file moved into a subfolder") << QStringList {"server mkdir Live", "server mkdir Live/sub",
            "A put x.txt mine-x-in-the-clear", "sync A --path /Live", "A mv x.txt sub/x.txt",
            "fault MOVE .*/alice/Live/x\\.txt 1 0 600000", "start A when=request:MOVE:/Live/x.txt --path /Live",
            "server encrypt Live/sub", "nofaults", "wait! A",
            "output sub: This computer sent \"x.txt\" into this folder in the clear", "lacks nothing in it was changed",
            "sync! A --path /Live", "output sub: This computer sent \"x.txt\" into this folder in the clear", "quiet"};
        QTest::newRow("a folder moved into a folder one lower") << QStringList {"server mkdir Live",
            "server mkdir Live/sub", "server mkdir Live/sub/deep", "A put d\u00e9j\u00e0/y.txt mine-y-in-the-clear",
            "sync A --path /Live", "A mv d\u00e9j\u00e0 sub/deep/d\u00e9j\u00e0",
            "fault MOVE .*/alice/Live/d[^/]*/? 1 0 600000", "start A when=request:MOVE:/Live/d --path /Live",
            "server encrypt Live/sub/deep", "nofaults", "wait! A",
            "output sub/deep: This computer sent the folder \"d\u00e9j\u00e0\" into this folder in the clear",
            "sync! A --path /Live",
            "output sub/deep: This computer sent the folder \"d\u00e9j\u00e0\" into this folder in the clear"};
        // Chunks held while the folder is encrypted: the file is not put together there.
        QTest::newRow("a chunked upload into a subfolder")
            << QStringList {"capability dav/chunking \"1.0\"", "env TAMBERLY_CHUNK_SIZE=1000000",
                   "env TAMBERLY_MAX_CHUNK_SIZE=1000000", "env TAMBERLY_MIN_CHUNK_SIZE=1000000", "server mkdir Live",
                   "server mkdir Live/sub", "A put keep.txt k", "sync A --path /Live", "A big sub/big.bin 3",
                   "fault PUT .*/uploads/alice/[^/]+/0*2 1 0 600000", "start A when=request:PUT:/00002 --path /Live",
                   "server encrypt Live/sub", "nofaults", "wait! A", "no server Live/sub/big.bin", "notransfers",
                   "sync~ A --path /Live", "quiet", "notransfers", "no server Live/sub/big.bin"};
        QTest::newRow("two subfolders encrypted at once") << QStringList {"server mkdir Live", "server mkdir Live/s1",
            "server mkdir Live/s2", "A put keep.txt k", "sync A --path /Live", "A put s1/a.txt mine-a-in-the-clear",
            "A put s2/b.txt mine-b-in-the-clear", "fault PUT .*/alice/Live/s[12]/[ab]\\.txt -1 0 600000",
            "start A when=request:PUT:/Live/s1/a.txt+request:PUT:/Live/s2/b.txt --path /Live", "server encrypt Live/s1",
            "server encrypt Live/s2", "nofaults", "wait! A",
            "output s1: This computer sent \"a.txt\" into this folder in the clear",
            "output s2: This computer sent \"b.txt\" into this folder in the clear", "sync! A --path /Live",
            "output s1: This computer sent \"a.txt\"", "output s2: This computer sent \"b.txt\"", "quiet"};
        // Plain again, the folder holds the file where it belongs: nothing more is named.
        QTest::newRow("the flag dropped again") << QStringList {"server mkdir Live", "server mkdir Live/sub",
            "A put keep.txt k", "sync A --path /Live", "A put sub/h0.txt mine-h0",
            "fault PUT .*/alice/Live/sub/h0\\.txt 1 0 600000", "start A when=request:PUT:/Live/sub/h0.txt --path /Live",
            "server encrypt Live/sub", "nofaults", "wait! A", "output sub: This computer sent \"h0.txt\"",
            "server unencrypt Live/sub", "sync A --path /Live", "lacks This computer sent", "sync A --path /Live",
            "quiet", "has server Live/sub/h0.txt mine-h0"};
        QTest::newRow("a folder made in a subfolder")
            << QStringList {"server mkdir Live", "server mkdir Live/sub", "sync A --path /Live",
                   "A put sub/d/x.txt mine-x-in-the-clear", "fault MKCOL .*/alice/Live/sub/d/? 1 0 600000",
                   "start A when=request:MKCOL:/Live/sub/d --path /Live", "server encrypt Live/sub", "nofaults",
                   "wait! A", "output sub: This computer sent the folder \"d\" into this folder in the clear",
                   "no server Live/sub/d/x.txt", "unstored mine-x-in-the-clear", "sync! A --path /Live",
                   "output sub: This computer sent the folder \"d\" into this folder in the clear",
                   "output of the local changes in it, only what is named as stored there in the clear was sent",
                   "lacks the local changes in it were not sent", "quiet", "has A sub/d/x.txt mine-x-in-the-clear"};
    }

    void folderBelowTheRootEncryptedDuringARun()
    {
        QFETCH(QStringList, steps);
        runSteps(steps);
    }
};

QTEST_GUILESS_MAIN(TestDriveCmd)
#include "testdrivecmd.moc"
