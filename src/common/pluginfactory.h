#pragma once

#include "dodadlib.h"

#include <QObject>
#include <QtPlugin>

// The interface id every virtual-file plug-in declares; loader and plug-ins share it.
#define TBK_PluginFactory_iid "com.pellaris.dravikderod.PluginFactory"

namespace TBK {

class Vfs;

/// What the root object of a virtual-file plug-in implements.
class DODAD_EXPORT PluginFactory
{
public:
    virtual ~PluginFactory();
    /// A new virtual-file object, owned by the caller.
    virtual Vfs *create(QObject *parent) = 0;
};

/// The factory of a plug-in whose virtual-file class is constructible from a parent.
template<class VfsClass> class DefaultPluginFactory : public PluginFactory
{
public:
    Vfs *create(QObject *parent) override { return new VfsClass(parent); }
};

} // namespace TBK

Q_DECLARE_INTERFACE(TBK::PluginFactory, TBK_PluginFactory_iid)
