/* A bridge library of another interface version than the plugin's: its
   table has the version and null functions, which must never be called. */
#include "python_bridge/bridge_library.h"

#if defined(_WIN32)
#define EXPORT __declspec(dllexport)
#else
#define EXPORT __attribute__((visibility("default")))
#endif

static const KorvelBridgeTable table = {
    KORVEL_BRIDGE_INTERFACE_VERSION + 1000u, 0, 0, 0, 0, 0, 0};

EXPORT const KorvelBridgeTable* KorvelBridgeGetTable(void) { return &table; }
