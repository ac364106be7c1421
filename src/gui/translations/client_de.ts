<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>TBK::Application</name>
    <message>
        <source>Log file not specified</source>
        <translation>Logdatei nicht angegeben</translation>
    </message>
    <message>
        <source>Log dir not specified</source>
        <translation>Log-Ordner nicht angegeben</translation>
    </message>
    <message>
        <source>Log expiration not specified</source>
        <translation>Ablaufzeit der Logs nicht angegeben</translation>
    </message>
    <message>
        <source>Path for confdir not specified</source>
        <translation>Pfad für confdir nicht angegeben</translation>
    </message>
    <message>
        <source>Invalid path passed to --confdir</source>
        <translation>Ungültiger Pfad für --confdir</translation>
    </message>
    <message>
        <source>The supplied url for local file editing '%1' is invalid!</source>
        <translation>Die angegebene URL zum lokalen Bearbeiten '%1' ist ungültig!</translation>
    </message>
    <message>
        <source>Invalid URL passed to --overrideserverurl</source>
        <translation>Ungültige URL für --overrideserverurl</translation>
    </message>
    <message>
        <source>Invalid URL passed to --overridelocaldir</source>
        <translation>Ungültige URL für --overridelocaldir</translation>
    </message>
    <message>
        <source>Unrecognized option '%1'</source>
        <translation>Unbekannte Option '%1'</translation>
    </message>
    <message>
        <source>newer</source>
        <comment>newer software version</comment>
        <translation>neueren</translation>
    </message>
    <message>
        <source>older</source>
        <comment>older software version</comment>
        <translation>älteren</translation>
    </message>
    <message>
        <source>ignoring</source>
        <translation>das Ignorieren</translation>
    </message>
    <message>
        <source>deleting</source>
        <translation>das Löschen</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>Continue</source>
        <translation>Fortfahren</translation>
    </message>
    <message>
        <source>Some settings were configured in %1 versions of this client and use features that are not available in this version.&lt;br&gt;&lt;br&gt;Continuing will mean &lt;b&gt;%2 these settings&lt;/b&gt;.&lt;br&gt;&lt;br&gt;The current configuration file was already backed up to &lt;i&gt;%3&lt;/i&gt;.</source>
        <translation>Einige Einstellungen wurden in %1 Versionen dieses Clients vorgenommen und nutzen Funktionen, die in dieser Version nicht verfügbar sind.&lt;br&gt;&lt;br&gt;Fortfahren bedeutet &lt;b&gt;%2 dieser Einstellungen&lt;/b&gt;.&lt;br&gt;&lt;br&gt;Die aktuelle Konfigurationsdatei wurde bereits in &lt;i&gt;%3&lt;/i&gt; gesichert.</translation>
    </message>
</context>
</TS>
