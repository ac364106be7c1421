/*
 * Defines the constructor and destructor of VfsOff, which add no work.
 */
#include "vfsoff.h"

namespace TBK {

VfsOff::VfsOff(QObject *parent)
    : Vfs(parent)
{ }

VfsOff::~VfsOff() = default;

} // namespace TBK
