#pragma once

#include <QtGlobal>

// Symbols of the sync library that programs and plug-ins may use.
#if defined(DRAVIK_BUILDING_VEDURAZER)
#define VEDURAZER_EXPORT Q_DECL_EXPORT
#else
#define VEDURAZER_EXPORT Q_DECL_IMPORT
#endif
