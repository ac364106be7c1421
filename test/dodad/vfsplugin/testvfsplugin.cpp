// A virtual-file plug-in built only for the loader test; its variants differ in
// metadata and interface so that the loader's checks can be seen at work.
#include "pluginfactory.h"
#include "vfsoff.h"

namespace {

class TestVfs : public TBK::VfsOff
{
public:
    using VfsOff::VfsOff;
    // Tells the test that this object came out of the plug-in.
    Mode mode() const override { return Vfs::XAttr; }
    QString fileSuffix() const override { return QStringLiteral(".testvfs"); }
};

} // namespace

#ifdef TEST_VFS_NO_FACTORY
class TestVfsPlugin : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TEST_VFS_IID FILE "vfsplugin.json")
};
#else
class TestVfsPlugin : public QObject, public TBK::DefaultPluginFactory<TestVfs>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TEST_VFS_IID FILE "vfsplugin.json")
    Q_INTERFACES(TBK::PluginFactory)
};
#endif

#include "testvfsplugin.moc"
