<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>QObject</name>
    <message numerus="yes">
        <source>%nd</source>
        <comment>delay in days after an activity</comment>
        <translation>
            <numerusform>%nd</numerusform>
            <numerusform>%nd</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%nh</source>
        <comment>delay in hours after an activity</comment>
        <translation>
            <numerusform>%nh</numerusform>
            <numerusform>%nh</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%nm</source>
        <comment>delay in minutes after an activity</comment>
        <translation>
            <numerusform>%nm</numerusform>
            <numerusform>%nm</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>ResolveConflictsDialog</name>
    <message numerus="yes">
        <source>%n files in conflict</source>
        <comment>indicate the number of conflicts to resolve</comment>
        <translation>
            <numerusform>%n file in conflict</numerusform>
            <numerusform>%n files in conflict</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>TBK::FileDetails</name>
    <message numerus="yes">
        <source>%n second(s) ago</source>
        <extracomment>seconds elapsed since file last modified</extracomment>
        <translation>
            <numerusform>%n second ago</numerusform>
            <numerusform>%n seconds ago</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n minute(s) ago</source>
        <extracomment>minutes elapsed since file last modified</extracomment>
        <translation>
            <numerusform>%n minute ago</numerusform>
            <numerusform>%n minutes ago</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n hour(s) ago</source>
        <extracomment>hours elapsed since file last modified</extracomment>
        <translation>
            <numerusform>%n hour ago</numerusform>
            <numerusform>%n hours ago</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n day(s) ago</source>
        <extracomment>days elapsed since file last modified</extracomment>
        <translation>
            <numerusform>%n day ago</numerusform>
            <numerusform>%n days ago</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n month(s) ago</source>
        <extracomment>months elapsed since file last modified</extracomment>
        <translation>
            <numerusform>%n month ago</numerusform>
            <numerusform>%n months ago</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n year(s) ago</source>
        <extracomment>years elapsed since file last modified</extracomment>
        <translation>
            <numerusform>%n year ago</numerusform>
            <numerusform>%n years ago</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Locked by %1 - Expires in %n minute(s)</source>
        <extracomment>remaining time before lock expires</extracomment>
        <translation>
            <numerusform>Locked by %1 - Expires in %n minute</numerusform>
            <numerusform>Locked by %1 - Expires in %n minutes</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>TBK::Folder</name>
    <message numerus="yes">
        <source>%1 and %n other file(s) have been removed.</source>
        <translation>
            <numerusform>%1 and %n other file have been removed.</numerusform>
            <numerusform>%1 and %n other files have been removed.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1 has been renamed to %2 and %n other file(s) have been renamed.</source>
        <translation>
            <numerusform>%1 has been renamed to %2 and %n other file have been renamed.</numerusform>
            <numerusform>%1 has been renamed to %2 and %n other files have been renamed.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1 has been moved to %2 and %n other file(s) have been moved.</source>
        <translation>
            <numerusform>%1 has been moved to %2 and %n other file have been moved.</numerusform>
            <numerusform>%1 has been moved to %2 and %n other files have been moved.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1 and %n other file(s) have been added.</source>
        <translation>
            <numerusform>%1 and %n other file have been added.</numerusform>
            <numerusform>%1 and %n other files have been added.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1 and %n other file(s) could not be synced due to errors. See the log for details.</source>
        <translation>
            <numerusform>%1 and %n other file could not be synced due to errors. See the log for details.</numerusform>
            <numerusform>%1 and %n other files could not be synced due to errors. See the log for details.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1 and %n other file(s) have sync conflicts. Please check the conflict files!</source>
        <translation>
            <numerusform>%1 and %n other file have sync conflicts. Please check the conflict files!</numerusform>
            <numerusform>%1 and %n other files have sync conflicts. Please check the conflict files!</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1 and %n other file(s) have been updated.</source>
        <translation>
            <numerusform>%1 and %n other file have been updated.</numerusform>
            <numerusform>%1 and %n other files have been updated.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1 and %n other file(s) are currently locked.</source>
        <translation>
            <numerusform>%1 and %n other file are currently locked.</numerusform>
            <numerusform>%1 and %n other files are currently locked.</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>TBK::FolderStatusModel</name>
    <message numerus="yes">
        <source>Waiting for %n other folder(s) …</source>
        <translation>
            <numerusform>Waiting for %n other folder …</numerusform>
            <numerusform>Waiting for %n other folders …</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>TBK::SocketApi</name>
    <message numerus="yes">
        <source>Expires in %n minutes</source>
        <comment>remaining time before lock expires</comment>
        <translation>
            <numerusform>Expires in %n minute</numerusform>
            <numerusform>Expires in %n minutes</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>TBK::SyncStatusSummary</name>
    <message numerus="yes">
        <source>Both versions of %n file(s) were kept. Choose which to keep with &quot;Resolve conflicts&quot;.</source>
        <translation>
            <numerusform>Both versions of %n file were kept. Choose which to keep with &quot;Resolve conflicts&quot;.</numerusform>
            <numerusform>Both versions of %n files were kept. Choose which to keep with &quot;Resolve conflicts&quot;.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Waiting for %n file(s) to be written</source>
        <translation>
            <numerusform>Waiting for %n file to be written</numerusform>
            <numerusform>Waiting for %n files to be written</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>Utility</name>
    <message numerus="yes">
        <source>%n year(s)</source>
        <translation>
            <numerusform>%n year</numerusform>
            <numerusform>%n years</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n month(s)</source>
        <translation>
            <numerusform>%n month</numerusform>
            <numerusform>%n months</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n day(s)</source>
        <translation>
            <numerusform>%n day</numerusform>
            <numerusform>%n days</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n hour(s)</source>
        <translation>
            <numerusform>%n hour</numerusform>
            <numerusform>%n hours</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n minute(s)</source>
        <translation>
            <numerusform>%n minute</numerusform>
            <numerusform>%n minutes</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n second(s)</source>
        <translation>
            <numerusform>%n second</numerusform>
            <numerusform>%n seconds</numerusform>
        </translation>
    </message>
</context>
</TS>
