#pragma once

#include <QtGlobal>

// Symbols of the base library that other libraries and programs may use.
#if defined(DRAVIK_BUILDING_DODAD)
#define DODAD_EXPORT Q_DECL_EXPORT
#else
#define DODAD_EXPORT Q_DECL_IMPORT
#endif
