#pragma once

// The first piece of a GUI test's world: the development server in process with the one
// user the program signs in as. It needs nothing of the GUI program's library, so the
// tests that start the built or installed program as a process take it as well.

#include "devserver.h"

#include <QString>

#include <memory>

namespace TBK::GuiTest {

/// The development server with one user; the server ends with the object or at tearDown().
class ServerWorld
{
public:
    ServerWorld() = default;
    ~ServerWorld();
    ServerWorld(const ServerWorld &) = delete;
    ServerWorld &operator=(const ServerWorld &) = delete;

    /// Starts the development server in process and adds the user with the password and
    /// display name below; false with the reason in @p error.
    bool startServer(QString *error, const DevServerOptions &options = DevServerOptions());
    /// Ends the server.
    void tearDown();

    /// The user the server knows and the account signs in as; set before startServer().
    QString user = QStringLiteral("alice");
    QString password = QStringLiteral("pw");
    QString displayName;
    std::unique_ptr<DevServer> server;
};

} // namespace TBK::GuiTest
