#pragma once

namespace TBK {

/// Chooses how the program's windows are drawn; called before the application object
/// exists. The windows are small and hidden most of the time: Qt Quick draws them in
/// software, and on X11 no OpenGL driver is loaded at all (linked in, the web engine would
/// otherwise make an OpenGL context as the application starts). An OpenGL driver costs more
/// resident memory than all the rest of the program (a software rasteriser with its code
/// generator some 90 MB), and stays loaded until the program ends. The web engine draws
/// without the GPU in any case. QT_QUICK_BACKEND (or QMLSCENE_DEVICE) set to another scene
/// graph, or QT_XCB_GL_INTEGRATION, keeps OpenGL. The programs this one opens (a browser,
/// a file manager) get the environment the user gave, without the choice made here.
void chooseSceneGraph();

/// Called once the application object exists: the messages about OpenGL that its making
/// brought are expected no more.
void sceneGraphChosen();

} // namespace TBK
