/*
 * Ties the test server's life to the object: startServer() starts it before adding the user, and
 * after a failure the server object stays until tearDown() or destruction.
 */
#include "guitestserver.h"

namespace TBK::GuiTest {

ServerWorld::~ServerWorld()
{
    tearDown();
}

bool ServerWorld::startServer(QString *error, const DevServerOptions &options)
{
    server = std::make_unique<DevServer>(options);
    if (!server->start(error))
        return false;
    if (!server->addUser(user, password, displayName)) {
        if (error)
            *error = QStringLiteral("the server refused the user %1").arg(user);
        return false;
    }
    return true;
}

void ServerWorld::tearDown()
{
    server.reset();
}

} // namespace TBK::GuiTest
