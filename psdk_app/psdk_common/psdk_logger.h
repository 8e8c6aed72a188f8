// The payload layer's log lines: through the SDK logger, each prefixed "[function:line) ".
#pragma once

#include "psdk_api.h"

// __VA_OPT__ (C++20) drops the comma when only fmt is given, so PSDK_LOG_ERROR("x") compiles. fmt
// must be a string literal so it can join the prefix.
#define PSDK_LOG(level, fmt, ...) \
    DjiLogger_UserLogOutput(level, "[%s:%d) " fmt, __FUNCTION__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define PSDK_LOG_ERROR(fmt, ...) PSDK_LOG(DJI_LOGGER_CONSOLE_LOG_LEVEL_ERROR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define PSDK_LOG_WARN(fmt, ...) PSDK_LOG(DJI_LOGGER_CONSOLE_LOG_LEVEL_WARN, fmt __VA_OPT__(, ) __VA_ARGS__)
#define PSDK_LOG_INFO(fmt, ...) PSDK_LOG(DJI_LOGGER_CONSOLE_LOG_LEVEL_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)
#define PSDK_LOG_DEBUG(fmt, ...) PSDK_LOG(DJI_LOGGER_CONSOLE_LOG_LEVEL_DEBUG, fmt __VA_OPT__(, ) __VA_ARGS__)
