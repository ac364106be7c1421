#include "accounts/accountmanager.h"

namespace TBK {

bool AccountManager::restoreFromLegacySettings()
{
    return false;
}

} // namespace TBK
