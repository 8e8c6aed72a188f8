// TK820's web backend's last resort: ten socket() failures in a row run the shut-down program.
#include "Web/web_server.h"

#define WEB_SHUTDOWN_PROGRAM "TK820"
#define WEB_SHUTDOWN_SETTINGS tk820Settings
#include "web_server_shutdown_cases.h"
