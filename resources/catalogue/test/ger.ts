<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- A translation for the tests only: a few rows, two of them holding the
     backslash sequences that translations use for a line break and a tab. -->
<TS version="2.1" language="de_DE">
<context>
    <name>global</name>
    <message>
        <source>OK</source>
        <translation>Einverstanden</translation>
    </message>
    <message>
        <source>Edit connection</source>
        <translation>Verbindung\nbearbeiten</translation>
    </message>
    <message>
        <source>About</source>
        <translation>Über\tdiese App</translation>
    </message>
    <message>
        <source>Error </source>
        <translation>Fehler </translation>
    </message>
</context>
</TS>
