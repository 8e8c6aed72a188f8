// The web backend's last resort: ten socket() failures in a row run the shut-down program.
#include "web_backend_hsi/web_server_hsi.h"

#define WEB_SHUTDOWN_PROGRAM "VEX2207"
#define WEB_SHUTDOWN_SETTINGS vex2207Settings
#include "web_server_shutdown_cases.h"
