#pragma once

#include <QObject>

/// Receives the engine's progress during one sync run of the command-line client.
/// Progress is shown by the log, so the slot has nothing to do.
class Cmd : public QObject
{
    Q_OBJECT
public slots:
    void transmissionProgressSlot() { }
};
